import QtQuick
import Tamberlyn.Design

// The onboarding's position: one capsule per step, the current one wide; read as one element,
// "Step n of 7". Not interactive.
Row {
    id: dots
    property int count: 7
    property int current: 0
    property string label
    property TambColors colors: TambTheme.current

    spacing: 6
    Accessible.role: Accessible.StaticText
    Accessible.name: label

    Repeater {
        model: dots.count
        delegate: Rectangle {
            required property int index
            anchors.verticalCenter: parent.verticalCenter
            width: index === dots.current ? 22 : 8
            height: 8
            radius: 4
            color: index > dots.current ? dots.colors.fillDashed : dots.colors.ink
            Accessible.ignored: true
            Behavior on width {
                NumberAnimation {
                    duration: TambMotion.duration(0.3)
                    easing.type: TambMotion.easing(1)
                }
            }
        }
    }
}
