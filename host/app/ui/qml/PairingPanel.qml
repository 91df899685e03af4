import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Tamberlyn.Design
import Tamberlyn.Host

// The large card of a pairing: the invitation's QR code (or the expired block), three steps,
// the typed code with its copy button, this computer's address, the countdown and "Cancel".
Item {
    id: panel
    required property DashboardModel dash
    required property NavigationModel nav
    property bool canCancel: false

    readonly property bool open: dash.invitationOpen
    readonly property bool showsCode: open && qrImage.ready
    readonly property bool keysLive: panel.visible && nav.tourStep < 0

    function cancel() {
        dash.endPairing()
        nav.pairing = false
    }
    function newCode() { dash.startPairing() }

    implicitWidth: 680
    implicitHeight: Math.max(228, textColumn.implicitHeight) + 56

    TambGlass {
        anchors.fill: parent
        radius: 28
        strong: true
        elevated: true
    }

    // Escape cancels when the user came to pair another device; Return asks for a new code while
    // the expired block shows. A tour or a sheet above the page answers first.
    ShortcutScope {
        objectName: "pairingEscape"
        active: panel.keysLive && panel.canCancel
        onEscapePressed: panel.cancel()
    }
    ShortcutScope {
        objectName: "pairingReturn"
        active: panel.keysLive && !panel.showsCode
        onReturnPressed: panel.newCode()
    }

    Row {
        x: 28
        y: 28
        width: parent.width - 56
        spacing: 30

        Item {
            id: square
            objectName: "codeSquare"
            width: 228
            height: 228
            anchors.verticalCenter: parent.verticalCenter

            Rectangle {
                objectName: "qrSquare"
                anchors.fill: parent
                visible: panel.showsCode
                radius: 20
                color: "white"
                border.width: 1
                border.color: Qt.rgba(0, 0, 0, 0.08)
                Accessible.role: Accessible.Graphic
                Accessible.name: "Pairing code"
                QrCodeItem {
                    id: qrImage
                    objectName: "qrImage"
                    x: 14
                    y: 14
                    width: 200
                    height: 200
                    text: panel.open ? panel.dash.invitationUrl : ""
                }
            }

            Item {
                objectName: "expiredBlock"
                anchors.fill: parent
                visible: !panel.showsCode
                TambWell {
                    anchors.fill: parent
                    radius: 20
                }
                Column {
                    anchors.centerIn: parent
                    width: parent.width - 24
                    spacing: 10
                    TambSymbol {
                        anchors.horizontalCenter: parent.horizontalCenter
                        name: "clock.badge.xmark"
                        size: 34
                        color: TambTheme.current.inkSecondary
                    }
                    Text {
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                        text: "This code expired."
                        font.family: TambType.family
                        font.pixelSize: TambType.headline
                        font.weight: Font.DemiBold
                        color: TambTheme.current.ink
                    }
                    Text {
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                        text: "Codes work for ten minutes."
                        font.family: TambType.family
                        font.pixelSize: TambType.caption
                        color: TambTheme.current.inkSecondary
                    }
                    Item { width: 1; height: 4 }
                    TambPill {
                        objectName: "newCodeButton"
                        anchors.horizontalCenter: parent.horizontalCenter
                        kind: "primary"
                        compact: true
                        text: "Show a New Code"
                        onClicked: panel.newCode()
                    }
                }
            }
        }

        Column {
            id: textColumn
            width: parent.width - 228 - 30
            anchors.verticalCenter: parent.verticalCenter
            spacing: 16

            Text {
                objectName: "pairingTitle"
                width: parent.width
                wrapMode: Text.WordWrap
                text: panel.canCancel ? "Pair another device" : "Pair your first device"
                font.family: TambType.family
                font.pixelSize: TambType.title2
                font.weight: Font.DemiBold
                color: TambTheme.current.ink
            }

            Column {
                width: parent.width
                spacing: 12
                Repeater {
                    model: [
                        "Open Tamberlyn on your iPhone, iPad or a Mac.",
                        "Choose Pair a Mac.",
                        panel.open ? "Scan this code, or type the one below."
                                   : "Show a new code, then scan it or type it."
                    ]
                    delegate: Row {
                        required property int index
                        required property string modelData
                        width: textColumn.width
                        spacing: 10
                        Rectangle {
                            width: 22
                            height: 22
                            radius: 11
                            color: TambTheme.current.ink
                            Text {
                                anchors.centerIn: parent
                                text: index + 1
                                font.family: TambType.family
                                font.pixelSize: TambType.callout
                                font.weight: Font.DemiBold
                                color: TambTheme.current.inkInverse
                            }
                        }
                        Text {
                            objectName: "step" + (index + 1)
                            width: parent.width - 32
                            topPadding: 2
                            wrapMode: Text.WordWrap
                            text: modelData
                            font.family: TambType.family
                            font.pixelSize: TambType.callout
                            color: TambTheme.current.inkSecondary
                        }
                    }
                }
            }

            // The typed code: one line, never cut; the copy button beside it.
            Item {
                id: manualCode
                objectName: "manualCode"
                visible: panel.open
                width: codeRow.implicitWidth + 22
                height: codeRow.implicitHeight + 16
                TambWell {
                    anchors.fill: parent
                    radius: 12
                }
                Row {
                    id: codeRow
                    x: 14
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 10
                    TextEdit {
                        id: codeText
                        objectName: "codeText"
                        anchors.verticalCenter: parent.verticalCenter
                        text: panel.dash.pairingCode
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.NoWrap
                        textFormat: TextEdit.PlainText
                        font.family: "DejaVu Sans Mono"
                        font.pixelSize: TambType.title3
                        font.weight: Font.Medium
                        color: TambTheme.current.ink
                        selectionColor: TambTheme.current.accent
                        // Copies go through the host's clipboard, never Qt's own.
                        Keys.onPressed: (event) => {
                            if (event.matches(StandardKey.Copy)) {
                                panel.dash.copyText(codeText.selectedText)
                                event.accepted = true
                            }
                        }
                    }
                    T.Button {
                        id: copyButton
                        objectName: "copyButton"
                        anchors.verticalCenter: parent.verticalCenter
                        width: 26
                        height: 26
                        padding: 0
                        hoverEnabled: true
                        focusPolicy: Qt.StrongFocus
                        Accessible.role: Accessible.Button
                        Accessible.name: panel.dash.copied ? "Copied" : "Copy the code"
                        Accessible.onPressAction: clicked()
                        contentItem: TambSymbol {
                            name: panel.dash.copied ? "checkmark" : "doc.on.doc"
                            size: TambType.callout + 2
                            color: panel.dash.copied ? TambTheme.current.goodText
                                                     : TambTheme.current.inkSecondary
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                        background: Item {}
                        TambToolTip {
                            visible: parent.hovered
                            text: "Copy the code"
                        }
                        onClicked: panel.dash.copyCode()
                    }
                }
            }

            TextEdit {
                id: addressLine
                objectName: "addressLine"
                visible: panel.open && panel.dash.address !== ""
                width: parent.width
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WordWrap
                textFormat: TextEdit.RichText
                font.family: TambType.family
                font.pixelSize: TambType.caption
                color: TambTheme.current.inkTertiary
                selectionColor: TambTheme.current.accent
                text: "Computer not listed? Enter <span style=\"font-family:'DejaVu Sans Mono'; color:"
                      + TambTheme.current.inkSecondary + "\">" + panel.dash.address
                      + "</span> on your device."
                Keys.onPressed: (event) => {
                    if (event.matches(StandardKey.Copy)) {
                        panel.dash.copyText(addressLine.selectedText)
                        event.accepted = true
                    }
                }
            }

            // The countdown at the start, Cancel at the end of the row.
            Item {
                width: parent.width
                height: Math.max(countdown.implicitHeight,
                                 cancelButton.visible ? cancelButton.implicitHeight : 0)
                Row {
                    id: countdown
                    objectName: "countdown"
                    visible: panel.dash.countdownShown
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4
                    TambSymbol {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "timer"
                        size: TambType.caption + 1
                        color: TambTheme.current.inkTertiary
                    }
                    Text {
                        objectName: "countdownText"
                        anchors.verticalCenter: parent.verticalCenter
                        text: (panel.canCancel ? "Closes in" : "New code in") + " "
                              + panel.dash.countdown
                        font.family: TambType.family
                        font.pixelSize: TambType.caption
                        color: TambTheme.current.inkTertiary
                    }
                }
                TambPill {
                    id: cancelButton
                    objectName: "cancelButton"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    visible: panel.canCancel
                    outlined: true
                    compact: true
                    text: "Cancel"
                    onClicked: panel.cancel()
                }
            }
        }
    }
}
