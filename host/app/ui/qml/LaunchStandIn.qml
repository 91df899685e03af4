import QtQuick
import Tamberlyn.Design

// Stands in for the launch splash until the design system's own arrives: the title on the
// night ground for a moment, then a fade, then `finished`.
Rectangle {
    id: splash
    property string title
    property bool showsSplash: true
    signal finished()

    color: TambTheme.current.night
    visible: showsSplash || fade.running
    opacity: 1

    Text {
        anchors.centerIn: parent
        text: splash.title
        font.family: TambType.family
        font.pixelSize: TambType.title
        font.bold: true
        color: "white"
    }

    Timer {
        running: splash.showsSplash
        interval: TambMotion.reduceMotion ? 0 : 900
        onTriggered: fade.start()
    }
    NumberAnimation {
        id: fade
        target: splash
        property: "opacity"
        from: 1
        to: 0
        duration: TambMotion.reduceMotion ? 0 : 350
        onFinished: splash.finished()
    }
}
