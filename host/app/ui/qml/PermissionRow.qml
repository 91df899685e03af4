import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// One permission: its symbol (faded while missing), title, detail and state, and at most one
// button: "Manage" for a granted one where management shows, "Allow" for a missing one where
// asking is offered. Both buttons send `action`; the owner decides what it does.
Item {
    id: row
    property string icon
    property string title
    property string detail
    property bool allowed: false
    property bool available: true
    property bool showsAllow: true
    property bool showsManage: false
    property TambColors colors: TambTheme.current
    signal action()

    readonly property string button: CardRules.rowButton(allowed, showsAllow, showsManage)
    property string stateLabel: allowed ? "Allowed" : available ? "Not allowed yet" : "Not available here"

    implicitWidth: 360
    implicitHeight: Math.max(32, texts.implicitHeight)

    Accessible.role: Accessible.Grouping
    Accessible.name: title + ", " + stateLabel

    TambControlSymbol {
        id: symbol
        objectName: "permissionSymbol"
        anchors.verticalCenter: parent.verticalCenter
        systemImage: row.icon
        size: 32
        symbolState: "neutral"
        opacity: row.allowed ? 1.0 : 0.55
        colors: row.colors
    }
    Column {
        id: texts
        anchors.verticalCenter: parent.verticalCenter
        x: symbol.width + 10
        width: Math.max(0, row.width - x - (pill.visible ? pill.width + 10 : 0))
        spacing: 2
        Text {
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
            width: parent.width
            visible: row.detail !== ""
            text: row.detail
            font.family: TambType.family
            font.pixelSize: 12
            color: row.colors.inkSecondary
            wrapMode: Text.Wrap
            Accessible.ignored: true
        }
        TambStatus {
            objectName: "permissionStatus"
            width: implicitWidth
            kind: row.allowed ? "good" : row.available ? "attention" : "off"
            label: row.stateLabel
            pixelSize: 12
            colors: row.colors
        }
    }
    TambPill {
        id: pill
        objectName: "permissionButton"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        visible: row.button !== "none"
        text: row.button === "manage" ? "Manage" : "Allow"
        kind: row.button === "manage" ? "secondary" : "primary"
        compact: true
        colors: row.colors
        onClicked: row.action()
    }
}
