import QtQuick
import Tamberlyn.Design

// The 2 pt accent ring around a control that has keyboard focus: place it in an item that fills
// the control (its background), with the control as `target`. It follows the control's shape:
// `controlRadius` is the control's corner radius (a capsule unless told), and the ring, 3 pt out,
// keeps its corners concentric.
Rectangle {
    property Item target: parent
    property TambColors colors: TambTheme.current
    property real controlRadius: (height - 6) / 2

    anchors.fill: parent
    anchors.margins: -3
    radius: controlRadius + 3
    color: "transparent"
    border.width: 2
    border.color: colors.accent
    visible: target.visualFocus
    Accessible.ignored: true
}
