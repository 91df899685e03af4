import QtQuick
import Tamberlyn.Design

// A symbol in a filled circle. `symbolState` is "neutral", "active" or "destructive" (`state`
// belongs to every Qt Quick item already); `activeTint`, when not transparent, colours the
// active circle. Hidden from accessibility: its owner carries the label.
Item {
    id: control
    property string systemImage
    property real size: 28
    property string symbolState: "neutral"
    property color activeTint: "transparent"
    property TambColors colors: TambTheme.current

    readonly property bool neutral: symbolState !== "active" && symbolState !== "destructive"

    implicitWidth: size
    implicitHeight: size
    Accessible.ignored: true

    Rectangle {
        objectName: "symbolCircle"
        anchors.fill: parent
        radius: width / 2
        color: control.symbolState === "destructive" ? Qt.rgba(0.84, 0.16, 0.20, 1)
             : control.symbolState === "active" ? (control.activeTint.a > 0 ? control.activeTint
                                                                            : Qt.rgba(0.04, 0.52, 1.0, 1))
             : (control.colors.dark ? Qt.rgba(1, 1, 1, 0.14) : control.colors.fillWell)
        border.width: 0.5
        border.color: !control.neutral ? "transparent"
                    : (control.colors.dark ? Qt.rgba(1, 1, 1, 0.14) : control.colors.fillHairline)
    }
    TambSymbol {
        anchors.centerIn: parent
        name: control.systemImage
        size: 0.4 * control.size
        color: !control.neutral || control.colors.dark ? "white" : control.colors.inkSecondary
    }
}
