import QtQuick
import Tamberlyn.Design
import QtQuick.Templates as T

// A settings switch in the accent colour, without a visible label. It shows `isOn` and reports a
// flip through `switched`; the owner writes the setting, and the switch shows what is published
// again (a refused change springs back).
T.Switch {
    id: toggle
    property bool isOn: false
    property string accessibleName: ""
    // The change is being made: the thumb breathes, and a press meanwhile still counts.
    property bool busy: false
    property TambColors colors: TambTheme.current
    signal switched(bool on)

    implicitWidth: 40
    implicitHeight: 24
    focusPolicy: Qt.StrongFocus
    checked: isOn
    Accessible.role: Accessible.CheckBox
    Accessible.name: accessibleName
    Accessible.checkable: true
    Accessible.checked: checked
    Accessible.description: busy ? "Working…" : ""
    // A screen reader's toggle asks for the other value, as a click does.
    Accessible.onToggleAction: toggle.switched(!toggle.isOn)
    Accessible.onPressAction: toggle.switched(!toggle.isOn)

    onToggled: {
        const on = checked
        checked = Qt.binding(function() { return toggle.isOn })
        toggle.switched(on)
    }

    indicator: Rectangle {
        width: 40
        height: 24
        radius: 12
        color: toggle.checked ? toggle.colors.accent : toggle.colors.fillWell
        border.width: 0.5
        border.color: toggle.colors.fillHairline
        Rectangle {
            x: toggle.checked ? parent.width - width - 2 : 2
            y: 2
            width: 20
            height: 20
            radius: 10
            color: "white"
            opacity: 1
            SequentialAnimation on opacity {
                running: toggle.busy && !TambMotion.reduceMotion
                loops: Animation.Infinite
                alwaysRunToEnd: true
                NumberAnimation { to: 0.45; duration: 450; easing.type: Easing.InOutQuad }
                NumberAnimation { to: 1; duration: 450; easing.type: Easing.InOutQuad }
            }
            Behavior on x {
                NumberAnimation { duration: TambMotion.duration(0.2) }
            }
        }
        TambFocusRing {
            target: toggle
            colors: toggle.colors
        }
    }
}
