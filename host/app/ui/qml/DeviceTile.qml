import QtQuick
import QtQuick.Controls.Basic
import Tamberlyn.Design

// One paired device in the dashboard's grid: its symbol, name, kind line and whether it is
// connected; the tooltip says since when it is paired or that it is using this computer.
Item {
    id: tile
    // {id, name, model, symbol, kind, connected, tooltip}
    required property var device
    readonly property bool connected: device.connected === true

    implicitWidth: 300
    implicitHeight: Math.max(84, row.implicitHeight + 24)
    Accessible.role: Accessible.StaticText
    Accessible.name: device.name + ", " + (connected ? "Connected" : "Not connected")

    TambGlass {
        anchors.fill: parent
        radius: 18
        strong: false
        elevated: true
    }
    Row {
        id: row
        x: 16
        width: parent.width - 32
        anchors.verticalCenter: parent.verticalCenter
        spacing: 14
        TambIconTile {
            anchors.verticalCenter: parent.verticalCenter
            systemImage: tile.device.symbol
            tint: tile.connected ? "moon" : "slate"
            size: 44
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            width: row.width - 44 - 14
            spacing: 2
            Text {
                objectName: "deviceName"
                width: parent.width
                text: tile.device.name
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.family: TambType.family
                font.pixelSize: TambType.headline
                font.weight: Font.DemiBold
                color: TambTheme.current.ink
            }
            Text {
                objectName: "deviceKind"
                width: parent.width
                text: tile.device.kind
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.family: TambType.family
                font.pixelSize: TambType.caption
                color: TambTheme.current.inkSecondary
            }
            TambStatus {
                objectName: "deviceStatus"
                kind: tile.connected ? "good" : "off"
                label: tile.connected ? "Connected" : "Not connected"
                pixelSize: TambType.caption
            }
        }
    }
    HoverHandler { id: hover }
    TambToolTip {
        visible: hover.hovered
        text: device.tooltip
    }
}
