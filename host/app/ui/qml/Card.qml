import QtQuick
import Tamberlyn.Design

// A titled glass card: the title, the subtitle when there is one (wrapping, never cut), then
// the content, which fills the card's inner width.
Item {
    id: card
    property string title
    property string subtitle
    property TambColors colors: TambTheme.current
    // Off in the tray panel, which draws flat on its own window.
    property bool usesMaterial: true
    default property alias content: body.data

    implicitWidth: 360
    implicitHeight: column.implicitHeight + 28

    Accessible.role: Accessible.Grouping
    Accessible.name: title

    TambGlass {
        anchors.fill: parent
        radius: 18
        strong: false
        elevated: true
        usesMaterial: card.usesMaterial
        colors: card.colors
    }
    Column {
        id: column
        x: 14
        y: 14
        width: Math.max(0, card.width - 28)
        spacing: 10

        Column {
            width: parent.width
            spacing: 2
            Text {
                objectName: "cardTitle"
                width: parent.width
                text: card.title
                font.family: TambType.family
                font.pixelSize: TambType.headline
                font.weight: Font.Bold
                color: card.colors.ink
                wrapMode: Text.Wrap
                Accessible.ignored: true
            }
            Text {
                objectName: "cardSubtitle"
                width: parent.width
                visible: card.subtitle !== ""
                text: card.subtitle
                font.family: TambType.family
                font.pixelSize: TambType.caption
                color: card.colors.inkSecondary
                wrapMode: Text.Wrap
            }
        }
        Column {
            id: body
            width: parent.width
        }
    }
}
