import QtQuick
import Tamberlyn.Design

// One row of a settings group: a symbol (faded while `dimmed`), the title with its detail beside
// it or, with `detailBelow`, under the title at the text's indent, and the trailing control (the
// row's children) at its end. At least 40 high, its content centred.
Item {
    id: row
    property string icon
    property string title
    property string detail: ""
    property bool dimmed: false
    property bool detailBelow: false
    property TambColors colors: TambTheme.current
    default property alias trailing: trailingBox.data

    readonly property bool hasDetail: detail !== ""
    readonly property real contentHeight: line.height
                                          + (hasDetail && detailBelow ? 4 + belowText.implicitHeight : 0)

    width: parent ? parent.width : implicitWidth
    implicitWidth: 480
    implicitHeight: Math.max(40, contentHeight)

    Accessible.role: Accessible.Grouping
    Accessible.name: title

    Item {
        id: line
        y: (row.height - row.contentHeight) / 2
        width: row.width
        height: Math.max(symbol.height, texts.implicitHeight, trailingBox.height)

        TambControlSymbol {
            id: symbol
            objectName: "rowSymbol"
            anchors.verticalCenter: parent.verticalCenter
            systemImage: row.icon
            size: 32
            symbolState: "neutral"
            opacity: row.dimmed ? 0.55 : 1.0
            colors: row.colors
        }
        Column {
            id: texts
            anchors.verticalCenter: parent.verticalCenter
            x: symbol.width + 8
            width: Math.max(0, row.width - x - 8 - trailingBox.width)
            spacing: 2
            Text {
                objectName: "rowTitle"
                width: parent.width
                text: row.title
                font.family: TambType.family
                font.pixelSize: 15
                font.weight: Font.Medium
                color: row.colors.ink
                wrapMode: Text.Wrap
                Accessible.ignored: true
            }
            Text {
                objectName: "rowDetail"
                width: parent.width
                visible: row.hasDetail && !row.detailBelow
                text: row.detail
                font.family: TambType.family
                font.pixelSize: 12
                color: row.colors.inkSecondary
                wrapMode: Text.Wrap
                Accessible.ignored: true
            }
        }
        Row {
            id: trailingBox
            objectName: "rowTrailing"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
        }
    }
    Text {
        id: belowText
        objectName: "rowDetailBelow"
        visible: row.hasDetail && row.detailBelow
        x: 40
        y: line.y + line.height + 4
        width: Math.max(0, row.width - x)
        text: row.detail
        font.family: TambType.family
        font.pixelSize: 12
        color: row.colors.inkSecondary
        wrapMode: Text.Wrap
        Accessible.ignored: true
    }
}
