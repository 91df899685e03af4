import QtQuick
import QtQuick.Controls.Basic
import Tamberlyn.Design
import Tamberlyn.Host

// Devices: the paired devices with their kind and pairing date, the connected one marked, removal
// after a confirmation in place (one device at a time), the trust store's problem with a retry,
// and "Pair a Device".
Column {
    id: page
    required property HostModel host
    required property NavigationModel nav
    required property SettingsModel settings
    // The id of the device whose removal is being confirmed; "" for none.
    property string confirming: ""
    readonly property TambColors colors: TambTheme.current

    spacing: 16

    SettingsGroup {
        objectName: "pairedDevicesGroup"
        title: "Paired devices"
        footer: page.settings.devicesFooter

        // The trust store's problem, else "None yet" for an empty list.
        TambNote {
            objectName: "trustProblemNote"
            visible: page.settings.trustProblem !== ""
            width: parent.width
            tone: "attention"
            text: page.settings.trustProblem
        }
        // The keyring is asked off the window's thread: the button says so until it answers.
        TambPill {
            objectName: "tryAgainButton"
            visible: page.settings.trustProblem !== ""
            enabled: !page.settings.trustStoreBusy
            kind: "secondary"
            compact: true
            text: page.settings.trustStoreBusy ? "Working…" : "Try Again"
            onClicked: page.settings.retryTrustStore()
        }
        // A forgotten device's list being saved.
        Text {
            objectName: "trustStoreWorking"
            visible: page.settings.trustProblem === "" && page.settings.trustStoreBusy
            text: "Saving…"
            font.family: TambType.family
            font.pixelSize: TambType.callout
            color: page.colors.inkTertiary
        }
        Text {
            objectName: "noneYet"
            visible: page.settings.trustProblem === "" && !page.settings.trustStoreBusy
                     && page.settings.devices.length === 0
            text: "None yet"
            font.family: TambType.family
            font.pixelSize: TambType.callout
            color: page.colors.inkTertiary
        }

        Repeater {
            model: page.settings.devices
            delegate: Column {
                id: entry
                required property int index
                required property var modelData
                readonly property bool confirmingThis: page.confirming === modelData.id
                objectName: "device-" + modelData.id
                width: parent ? parent.width : 0
                spacing: 12

                SettingsDivider {
                    visible: entry.index > 0
                }
                SettingsRow {
                    objectName: "deviceRow"
                    icon: entry.modelData.symbol
                    title: entry.modelData.name
                    detail: entry.modelData.detail
                    TambPill {
                        objectName: "removeButton"
                        visible: !entry.confirmingThis
                        kind: "secondary"
                        compact: true
                        text: "Remove"
                        TambToolTip {
                            visible: parent.hovered
                            text: "Remove this device. It will need to pair again."
                        }
                        onClicked: page.confirming = entry.modelData.id
                    }
                }
                TambWell {
                    id: panel
                    objectName: "removeConfirmation"
                    visible: entry.confirmingThis
                    width: parent.width
                    height: panelColumn.implicitHeight + 24
                    radius: 12
                    opacity: visible ? 1 : 0
                    Behavior on opacity {
                        NumberAnimation { duration: TambMotion.duration(0.22); easing.type: Easing.OutCubic }
                    }

                    Column {
                        id: panelColumn
                        x: 12
                        y: 12
                        width: parent.width - 24
                        spacing: 10
                        Row {
                            width: parent.width
                            spacing: 8
                            TambSymbol {
                                id: warning
                                y: 2
                                name: "exclamationmark.triangle.fill"
                                size: 14
                                color: page.colors.attention
                            }
                            Column {
                                width: parent.width - warning.width - 8
                                spacing: 2
                                Text {
                                    objectName: "confirmationTitle"
                                    width: parent.width
                                    text: "Remove " + entry.modelData.name + "?"
                                    font.family: TambType.family
                                    font.pixelSize: TambType.callout
                                    font.weight: Font.DemiBold
                                    color: page.colors.ink
                                    wrapMode: Text.Wrap
                                }
                                Text {
                                    objectName: "confirmationDetail"
                                    width: parent.width
                                    text: entry.modelData.connected
                                          ? "It's connected now and will be disconnected. To use this computer again, it has to pair again."
                                          : "It won't be able to connect to this computer until it pairs again."
                                    font.family: TambType.family
                                    font.pixelSize: TambType.caption
                                    color: page.colors.inkSecondary
                                    wrapMode: Text.Wrap
                                }
                            }
                        }
                        Row {
                            anchors.right: parent.right
                            spacing: 8
                            TambPill {
                                objectName: "cancelRemoveButton"
                                kind: "secondary"
                                compact: true
                                text: "Cancel"
                                onClicked: page.confirming = ""
                            }
                            TambPill {
                                objectName: "confirmRemoveButton"
                                kind: "danger"
                                compact: true
                                text: "Remove"
                                onClicked: {
                                    const id = entry.modelData.id
                                    page.confirming = ""
                                    page.settings.removeDevice(id)
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    TambPill {
        objectName: "pairDeviceButton"
        kind: "secondary"
        compact: true
        text: "Pair a Device"
        contentItem: Row {
            spacing: 6
            TambSymbol {
                anchors.verticalCenter: parent.verticalCenter
                name: "qrcode"
                size: 13
                color: page.colors.ink
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "Pair a Device"
                font.family: TambType.family
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: page.colors.ink
            }
        }
        onClicked: page.nav.beginPairing()
    }

    // Escape closes the open confirmation and nothing else; Return does nothing while it shows.
    ShortcutScope {
        objectName: "removeConfirmationKeys"
        level: ShortcutScope.Inline
        active: page.confirming !== ""
        onEscapePressed: page.confirming = ""
    }
}
