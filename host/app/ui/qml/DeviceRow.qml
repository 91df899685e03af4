import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Tamberlyn.Design
import Tamberlyn.Host

// One component of the Meeting Apps page: its symbol, name and status, then "Install" while it is
// missing, or once installed "Update…" (when the app carries a newer copy) and an options menu
// with the repair and, when the component can be removed here, "Uninstall…". Repairing and
// removing ask first in a sheet; Install runs at once.
Item {
    id: row
    property string icon
    property string title
    property bool installed: false
    // Whether the app may install or change the component at all.
    property bool canChange: true
    property bool removable: false
    property string repairLabel: "Repair"
    property bool outdated: false
    property string operationWarning
    // The status line: {kind, label}.
    property var status: ({ kind: "off", label: "" })
    property TambColors colors: TambTheme.current
    // "Install", "Update…" and a confirmed repair.
    signal install()
    // A confirmed uninstall.
    signal remove()

    // The sheet's state: the operation asked for (kept after the sheet closes) and whether the
    // sheet shows.
    property string pendingOperation: ""
    property bool showsConfirmation: false

    function ask(operation) {
        pendingOperation = operation
        showsConfirmation = true
    }
    function dismiss() {
        showsConfirmation = false
    }
    function confirm() {
        if (!showsConfirmation || !canChange)
            return
        showsConfirmation = false
        if (pendingOperation === "repair")
            row.install()
        else if (pendingOperation === "uninstall" && removable)
            row.remove()
    }

    width: parent ? parent.width : implicitWidth
    implicitWidth: 480
    implicitHeight: Math.max(40, symbol.height, texts.implicitHeight, actions.height)

    Accessible.role: Accessible.Grouping
    Accessible.name: title

    TambControlSymbol {
        id: symbol
        anchors.verticalCenter: parent.verticalCenter
        systemImage: row.icon
        size: 32
        symbolState: "neutral"
        opacity: row.installed ? 1.0 : 0.55
        colors: row.colors
    }

    Column {
        id: texts
        anchors.verticalCenter: parent.verticalCenter
        x: symbol.width + 10
        width: Math.max(0, row.width - x - 10 - actions.width)
        spacing: 2
        Text {
            objectName: "componentTitle"
            width: parent.width
            text: row.title
            font.family: TambType.family
            font.pixelSize: 15
            font.weight: Font.Medium
            color: row.colors.ink
            elide: Text.ElideRight
            Accessible.ignored: true
        }
        TambStatus {
            objectName: "componentStatus"
            kind: row.status.kind
            label: row.status.label
            pixelSize: 12
            colors: row.colors
        }
    }

    Row {
        id: actions
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8

        TambPill {
            objectName: "updateButton"
            visible: row.installed && row.outdated && row.canChange
            anchors.verticalCenter: parent.verticalCenter
            kind: "primary"
            compact: true
            text: "Update…"
            colors: row.colors
            onClicked: row.ask("repair")
        }

        // Installed: the options menu behind the "…" symbol.
        T.Button {
            id: optionsButton
            objectName: "optionsButton"
            visible: row.installed
            enabled: row.canChange
            anchors.verticalCenter: parent.verticalCenter
            implicitWidth: 32
            implicitHeight: 32
            focusPolicy: Qt.StrongFocus
            opacity: enabled ? 1.0 : 0.4
            Accessible.role: Accessible.ButtonMenu
            Accessible.name: row.title + " options"
            contentItem: TambControlSymbol {
                systemImage: "ellipsis"
                size: 32
                symbolState: "neutral"
                colors: row.colors
                TambFocusRing {
                    target: optionsButton
                    colors: row.colors
                }
            }
            background: Item {}
            onClicked: options.popup(optionsButton, 0, optionsButton.height + 4)

            TambMenu {
                id: options
                objectName: "optionsMenu"
                colors: row.colors
                TambMenuItem {
                    objectName: "repairItem"
                    text: row.repairLabel + "…"
                    onTriggered: row.ask("repair")
                }
                TambMenuItem {
                    objectName: "uninstallItem"
                    text: "Uninstall…"
                    visible: row.removable
                    destructive: true
                    colors: row.colors
                    onTriggered: row.ask("uninstall")
                }
            }
        }

        TambPill {
            objectName: "installButton"
            visible: !row.installed
            enabled: row.canChange
            anchors.verticalCenter: parent.verticalCenter
            kind: "primary"
            compact: true
            text: "Install"
            colors: row.colors
            onClicked: row.install()
        }
    }

    // The confirmation, over the whole window; it closes before the operation starts, so the
    // outcome shows on the page.
    Popup {
        id: sheet
        objectName: "confirmationSheet"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        width: 440
        padding: 24
        modal: true
        focus: true
        // Escape and Return go through the window's shortcut scopes, never to the page behind.
        closePolicy: Popup.NoAutoClose
        T.Overlay.modal: Rectangle {
            color: Qt.rgba(0, 0, 0, row.colors.dark ? 0.5 : 0.28)
        }
        background: Rectangle {
            radius: 14
            color: row.colors.surface
            border.width: 0.5
            border.color: row.colors.fillGlassEdge
        }

        readonly property bool uninstalling: row.pendingOperation === "uninstall"

        contentItem: Column {
            spacing: 18

            // Escape dismisses; Return is "Cancel".
            ShortcutScope {
                objectName: "sheetKeys"
                level: ShortcutScope.Sheet
                active: row.showsConfirmation
                onEscapePressed: row.dismiss()
                onReturnPressed: row.dismiss()
            }

            Row {
                width: parent.width
                spacing: 8
                Text {
                    id: warningSymbol
                    anchors.verticalCenter: parent.verticalCenter
                    text: TambSymbols.glyph("exclamationmark.triangle")
                    font.family: TambType.symbolFamily
                    font.pixelSize: TambType.headline + 2
                    color: row.colors.ink
                    Accessible.ignored: true
                }
                Text {
                    objectName: "sheetHeading"
                    width: parent.width - warningSymbol.width - 8
                    anchors.verticalCenter: parent.verticalCenter
                    text: sheet.uninstalling ? "Uninstall " + row.title + "?"
                                             : row.repairLabel + ": " + row.title + "?"
                    font.family: TambType.family
                    font.pixelSize: TambType.headline
                    font.weight: Font.Bold
                    color: row.colors.ink
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
            }
            Text {
                objectName: "sheetWarning"
                width: parent.width
                text: row.operationWarning
                font.family: TambType.family
                font.pixelSize: TambType.callout
                color: row.colors.inkSecondary
                wrapMode: Text.Wrap
            }
            Row {
                anchors.right: parent.right
                spacing: 8
                TambPill {
                    objectName: "sheetCancel"
                    kind: "primary"
                    compact: true
                    text: "Cancel"
                    colors: row.colors
                    onClicked: row.dismiss()
                }
                TambPill {
                    objectName: "sheetConfirm"
                    kind: sheet.uninstalling ? "destructive" : "secondary"
                    compact: true
                    text: sheet.uninstalling ? "Uninstall" : row.repairLabel
                    colors: row.colors
                    onClicked: row.confirm()
                }
            }
        }
    }

    onShowsConfirmationChanged: showsConfirmation ? sheet.open() : sheet.close()
}
