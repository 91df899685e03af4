import QtQuick
import Tamberlyn.Design

// A status with its title on the left and a value on the right, in caption; a value too long
// for the space left keeps its start and end and drops the middle.
Item {
    id: line
    property string kind: "off"
    property string title
    property string value
    property TambColors colors: TambTheme.current

    implicitWidth: status.implicitWidth + 12 + valueText.implicitWidth
    implicitHeight: Math.max(status.implicitHeight, valueText.implicitHeight) + 12

    Accessible.role: Accessible.StaticText
    Accessible.name: title + ", " + value

    TambStatus {
        id: status
        anchors.verticalCenter: parent.verticalCenter
        width: implicitWidth
        kind: line.kind
        label: line.title
        pixelSize: TambType.caption
        colors: line.colors
        Accessible.ignored: true
    }
    Text {
        id: valueText
        objectName: "statusValue"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: Math.max(0, Math.min(implicitWidth, line.width - status.implicitWidth - 12))
        text: line.value
        font.family: TambType.family
        font.pixelSize: TambType.caption
        color: line.colors.inkSecondary
        horizontalAlignment: Text.AlignRight
        elide: Text.ElideMiddle
        maximumLineCount: 1
        Accessible.ignored: true
    }
}
