import QtQuick
import Tamberlyn.Design

// A small spinning ring: work is under way.
Item {
    id: indicator
    property bool running: true
    implicitWidth: 16
    implicitHeight: 16
    Accessible.role: Accessible.Animation
    Accessible.name: "In progress"

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: "transparent"
        border.width: 2
        border.color: TambTheme.current.inkTertiary
        opacity: 0.5
    }
    Rectangle {
        id: dot
        width: 4
        height: 4
        radius: 2
        x: parent.width / 2 - 2
        y: 0
        color: TambTheme.current.inkSecondary
        transformOrigin: Item.Center
    }
    RotationAnimator on rotation {
        target: indicator
        from: 0
        to: 360
        duration: 900
        loops: Animation.Infinite
        running: indicator.running && !TambMotion.reduceMotion
    }
}
