import QtQuick
import Tamberlyn.Design

// The 2 pt accent ring around a control that has keyboard focus: place it in an item that fills
// the control (its background), with the control as `target`.
Rectangle {
    property Item target: parent
    property TambColors colors: TambTheme.current

    anchors.fill: parent
    anchors.margins: -3
    radius: height / 2
    color: "transparent"
    border.width: 2
    border.color: colors.accent
    visible: target.visualFocus
    Accessible.ignored: true
}
