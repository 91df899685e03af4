import QtQuick
import Tamberlyn.Design

// One row of the settings sidebar.
Rectangle {
    id: row
    property var section
    property bool selected: false
    signal chosen()

    width: 208
    height: 30
    radius: 8
    color: selected ? TambTheme.current.fillEmphasis : "transparent"
    Row {
        anchors.verticalCenter: parent.verticalCenter
        x: 8
        spacing: 8
        TambSymbol {
            anchors.verticalCenter: parent.verticalCenter
            name: row.section ? row.section.symbol : ""
            size: 16
            color: row.section ? row.section.tint : "transparent"
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: row.section ? row.section.title : ""
            font.family: TambType.family
            font.pixelSize: TambType.body
            color: TambTheme.current.ink
        }
    }
    MouseArea {
        anchors.fill: parent
        onClicked: row.chosen()
    }
}
