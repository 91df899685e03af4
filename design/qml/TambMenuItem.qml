import QtQuick
import QtQuick.Templates as T
import Tamberlyn.Design

// An entry of a `TambMenu`: `destructive` draws its text in the bad text colour.
T.MenuItem {
    id: entry
    property bool destructive: false
    property TambColors colors: TambTheme.current

    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: visible ? 28 : 0
    leftPadding: 10
    rightPadding: 16
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    opacity: enabled ? 1.0 : 0.4
    onTriggered: if (entry.menu) entry.menu.picked = true

    contentItem: Text {
        text: entry.text
        font.family: TambType.family
        font.pixelSize: TambType.body
        color: entry.highlighted ? "white" : (entry.destructive ? entry.colors.badText
                                                                : entry.colors.ink)
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: 6
        color: entry.highlighted ? entry.colors.accent : "transparent"
    }
}
