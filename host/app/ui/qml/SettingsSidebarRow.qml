import QtQuick
import QtQuick.Templates as T
import Tamberlyn.Design

// One section in the settings sidebar: its symbol (tinted while selected), its title and, on the
// Permissions row while a permission is missing, an attention dot. A full well marks the selected
// row, a half one the row under the pointer.
T.AbstractButton {
    id: row
    // {id, title, symbol, tint} of the section.
    property var section: ({})
    property bool selected: false
    property bool showsDot: false
    property TambColors colors: TambTheme.current

    objectName: "sidebar-" + (section.id || "")
    width: parent ? parent.width : 220
    implicitHeight: 46
    height: 46
    leftPadding: 8
    rightPadding: 8
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    Accessible.role: Accessible.Button
    Accessible.name: section.title || ""
    Accessible.selected: selected
    Accessible.selectable: true
    Accessible.onPressAction: clicked()

    background: Item {
        Rectangle {
            objectName: "rowWell"
            anchors.fill: parent
            radius: 16
            color: row.colors.fillWell
            opacity: row.selected ? 1.0 : row.hovered ? 0.5 : 0
        }
        // The stroke keeps full opacity over a half well.
        Rectangle {
            anchors.fill: parent
            radius: 16
            color: "transparent"
            visible: row.selected || row.hovered
            border.width: 1
            border.color: row.colors.fillHairline
        }
        TambFocusRing {
            target: row
            colors: row.colors
            controlRadius: 16
        }
    }

    contentItem: Item {
        TambControlSymbol {
            id: symbol
            anchors.verticalCenter: parent.verticalCenter
            systemImage: row.section.symbol || ""
            size: 32
            symbolState: row.selected ? "active" : "neutral"
            activeTint: row.section.tint || "transparent"
            colors: row.colors
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            x: symbol.width + 10
            width: parent.width - x - (dot.visible ? dot.width + 10 : 0)
            text: row.section.title || ""
            font.family: TambType.family
            font.pixelSize: 15
            font.weight: row.selected ? Font.DemiBold : Font.Medium
            color: row.colors.ink
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Rectangle {
            id: dot
            objectName: "permissionsDot"
            visible: row.showsDot
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: 8
            height: 8
            radius: 4
            color: row.colors.attention
        }
    }
}
