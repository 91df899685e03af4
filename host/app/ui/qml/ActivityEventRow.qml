import QtQuick
import QtQuick.Controls
import Tamberlyn.Design
import Tamberlyn.Host

// One journal entry: its symbol, title, optional detail (in the "bad" colour for a problem) and
// its category with the date. A right click (or the menu key) opens its menu, whose one item,
// "Preview Event Report", is there only while the journal still holds the entry.
Item {
    id: eventRow
    required property ActivityModel activity
    // The row's place in the list, newest first.
    required property int row
    required property string title
    required property string detail
    required property string category
    required property string symbol
    required property bool problem
    required property string dateText

    implicitHeight: content.implicitHeight + 32
    activeFocusOnTab: true
    Accessible.role: Accessible.ListItem
    Accessible.name: title + (detail !== "" ? ", " + detail : "") + ", " + category + ", "
                     + dateText

    function openMenu(x, y) {
        menu.reportAvailable = activity.hasEventReport(row)
        menu.popup(eventRow, x, y)
    }

    Keys.onMenuPressed: openMenu(16, height / 2)

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        onClicked: (mouse) => eventRow.openMenu(mouse.x, mouse.y)
    }

    Row {
        id: content
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 12
        TambControlSymbol {
            systemImage: eventRow.symbol
            size: 28
            symbolState: "neutral"
        }
        Column {
            width: parent.width - 40
            spacing: 4
            Text {
                objectName: "rowTitle"
                width: parent.width
                text: eventRow.title
                elide: Text.ElideRight
                font.family: TambType.family
                font.pixelSize: TambType.body
                font.weight: Font.Medium
                color: TambTheme.current.ink
            }
            Text {
                objectName: "rowDetail"
                visible: eventRow.detail !== ""
                width: parent.width
                text: eventRow.detail
                elide: Text.ElideRight
                font.family: TambType.family
                font.pixelSize: TambType.caption
                color: eventRow.problem ? TambTheme.current.badText : TambTheme.current.inkSecondary
            }
            Text {
                width: parent.width
                text: eventRow.category + " \u00b7 " + eventRow.dateText
                elide: Text.ElideRight
                font.family: TambType.family
                font.pixelSize: TambType.caption
                color: TambTheme.current.inkTertiary
            }
        }
    }

    TambMenu {
        id: menu
        objectName: "rowMenu"
        property bool reportAvailable: false
        TambMenuItem {
            objectName: "previewEventReport"
            text: "Preview Event Report"
            visible: menu.reportAvailable
            height: visible ? implicitHeight : 0
            onTriggered: eventRow.activity.previewEventReport(eventRow.row)
        }
    }
}
