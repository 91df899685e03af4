import QtQuick
import Tamberlyn.Design

// A rounded tile with a white symbol on a tint's gradient; dimmed tiles take the slate tint at
// 75 %. Hidden from accessibility: its row carries the text.
Item {
    id: tile
    property string systemImage
    property string tint: "moon"
    property real size: 40
    property bool dimmed: false

    readonly property var geometry: TambTheme.iconTile(size)
    readonly property var colorsOfTint: TambTheme.tintColors(dimmed ? "slate" : tint)

    implicitWidth: size
    implicitHeight: size
    opacity: dimmed ? 0.75 : 1
    Accessible.ignored: true

    TambShadow {
        anchors.fill: parent
        anchors.margins: -spread
        cornerRadius: tile.geometry.cornerRadius
        blur: tile.geometry.shadowRadius
        offsetY: tile.geometry.shadowOffsetY
        color: Qt.rgba(0, 0, 0, 0.12)
    }
    Rectangle {
        objectName: "tileFill"
        anchors.fill: parent
        radius: tile.geometry.cornerRadius
        gradient: Gradient {
            GradientStop { position: 0; color: tile.colorsOfTint[0] }
            GradientStop { position: 1; color: tile.colorsOfTint[1] }
        }
    }
    // The sheen: white at the top fading out by the middle.
    Rectangle {
        anchors.fill: parent
        radius: tile.geometry.cornerRadius
        gradient: Gradient {
            GradientStop { position: 0; color: Qt.rgba(1, 1, 1, 0.28) }
            GradientStop { position: 0.5; color: Qt.rgba(1, 1, 1, 0) }
        }
    }
    Rectangle {
        anchors.fill: parent
        radius: tile.geometry.cornerRadius
        color: "transparent"
        border.width: 0.75
        border.color: Qt.rgba(1, 1, 1, 0.35)
    }
    // The symbol's own small shadow, one point down.
    TambSymbol {
        anchors.centerIn: parent
        anchors.verticalCenterOffset: 1
        name: tile.systemImage
        size: tile.geometry.glyphSize
        color: Qt.rgba(0, 0, 0, 0.18)
    }
    TambSymbol {
        anchors.centerIn: parent
        name: tile.systemImage
        size: tile.geometry.glyphSize
        color: "white"
    }
}
