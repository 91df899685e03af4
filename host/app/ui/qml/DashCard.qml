import QtQuick
import Tamberlyn.Design

// A titled glass card with content under its title; stands in for the shared card until that
// one is on main.
Item {
    id: card
    property string title
    property string subtitle
    property bool usesMaterial: true
    default property alias content: body.data

    implicitWidth: 320
    implicitHeight: column.implicitHeight + 28

    TambGlass {
        anchors.fill: parent
        radius: 18
        usesMaterial: card.usesMaterial
    }
    Column {
        id: column
        x: 14
        y: 14
        width: parent.width - 28
        spacing: 10
        Column {
            width: parent.width
            spacing: 2
            Text {
                text: card.title
                font.family: TambType.family
                font.pixelSize: TambType.headline
                font.weight: Font.DemiBold
                color: TambTheme.current.ink
            }
            Text {
                visible: card.subtitle !== ""
                width: parent.width
                text: card.subtitle
                wrapMode: Text.WordWrap
                font.family: TambType.family
                font.pixelSize: TambType.caption
                color: TambTheme.current.inkSecondary
            }
        }
        Column {
            id: body
            width: parent.width
            spacing: 8
        }
    }
}
