import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// The About page's last group: the uninstall, its confirmation in place, the running steps as a
// checklist and the outcome with Quit. After a clean removal the app quits by itself 4 s later,
// or at once when the result goes away first.
Column {
    id: group
    required property HostModel host
    // The settings page's way to bring an element into view; nothing by default.
    property var reveal: null
    property bool confirming: false
    readonly property alias model: uninstall
    readonly property TambColors colors: TambTheme.current

    objectName: "uninstall"
    spacing: 6
    width: parent ? parent.width : 560

    UninstallModel {
        id: uninstall
        host: group.host
        onRevealRequested: id => {
            if (typeof group.reveal === "function")
                group.reveal(id)
        }
    }

    onConfirmingChanged: if (confirming) uninstall.confirmationOpened()

    // Title, glass and indents as every other settings group has them.
    Text {
        objectName: "groupTitle"
        x: 16
        width: group.width - 32
        text: "Uninstall"
        font.family: TambType.family
        font.pixelSize: 14
        font.weight: Font.DemiBold
        color: group.colors.ink
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    TambGlass {
        id: card
        width: parent.width
        height: content.implicitHeight + 24
        radius: 18
        strong: false
        elevated: true

        Item {
            id: content
            x: 16
            y: 12
            width: card.width - 32
            implicitHeight: uninstall.phase === "none" ? offer.implicitHeight
                          : uninstall.phase === "running" ? checklist.implicitHeight
                          : resultLoader.implicitHeight

            // Not started: the row, and below it the confirmation while it is open.
            Column {
                id: offer
                objectName: "uninstallOffer"
                visible: uninstall.phase === "none"
                width: parent.width
                spacing: 12

                SettingsRow {
                    width: parent.width
                    icon: "trash"
                    title: "Uninstall Tamberlyn Host"
                    detail: "Removes it from this computer with everything it added."
                    colors: group.colors
                    TambPill {
                        id: offerButton
                        objectName: "uninstallOfferButton"
                        kind: "destructive"
                        compact: true
                        text: "Uninstall…"
                        visible: !group.confirming
                        width: visible ? implicitWidth : 0
                        onClicked: group.confirming = true
                    }
                }

                TambWell {
                    id: confirmation
                    objectName: "uninstallConfirmation"
                    visible: group.confirming
                    width: parent.width
                    height: visible ? confirmColumn.implicitHeight + 24 : 0
                    radius: 12
                    opacity: group.confirming ? 1 : 0
                    Behavior on opacity { NumberAnimation { duration: 220; easing.type: Easing.OutCubic } }

                    Column {
                        id: confirmColumn
                        x: 12
                        y: 12
                        width: parent.width - 24
                        spacing: 10
                        Text {
                            text: "Uninstall Tamberlyn Host?"
                            font.family: TambType.family
                            font.pixelSize: TambType.callout
                            font.weight: Font.DemiBold
                            color: group.colors.ink
                        }
                        Text {
                            width: parent.width
                            text: "Your devices are disconnected and forgotten. Tamberlyn Camera, Tamberlyn Microphone and login window access are removed, then the app moves to the Trash. Removing the system parts asks for an administrator password."
                            font.family: TambType.family
                            font.pixelSize: TambType.caption
                            color: group.colors.inkSecondary
                            wrapMode: Text.Wrap
                        }
                        Row {
                            anchors.right: parent.right
                            spacing: 8
                            TambPill {
                                objectName: "uninstallCancel"
                                kind: "secondary"
                                compact: true
                                text: "Cancel"
                                onClicked: group.confirming = false
                            }
                            // No key: removing everything takes a click.
                            TambPill {
                                objectName: "uninstallConfirm"
                                kind: "danger"
                                compact: true
                                text: "Uninstall"
                                onClicked: {
                                    group.confirming = false
                                    uninstall.uninstall()
                                }
                            }
                        }
                    }
                }
            }

            // Escape closes the open confirmation and nothing else; Return starts nothing.
            ShortcutScope {
                objectName: "uninstallConfirmationKeys"
                level: ShortcutScope.Inline
                active: group.confirming && uninstall.phase === "none"
                onEscapePressed: group.confirming = false
            }

            // Running: every step, the skipped ones too.
            Column {
                id: checklist
                objectName: "uninstallChecklist"
                visible: uninstall.phase === "running"
                width: parent.width
                spacing: 8
                Repeater {
                    model: uninstall.stepLabels
                    delegate: Row {
                        id: stepRow
                        required property int index
                        required property string modelData
                        // The done check wins over the spinner.
                        readonly property string mark: uninstall.doneSteps.indexOf(index) >= 0
                                                       ? "done"
                                                       : index === uninstall.step ? "working" : "later"
                        objectName: "uninstallStep" + index
                        spacing: 10
                        Item {
                            width: 16
                            height: 16
                            anchors.verticalCenter: parent.verticalCenter
                            TambSymbol {
                                anchors.centerIn: parent
                                visible: stepRow.mark !== "working"
                                name: stepRow.mark === "done" ? "checkmark.circle.fill" : "circle"
                                size: 15
                                color: stepRow.mark === "done" ? group.colors.good
                                                               : group.colors.inkTertiary
                            }
                            TambStatus {
                                anchors.centerIn: parent
                                visible: stepRow.mark === "working"
                                kind: "working"
                                label: ""
                            }
                        }
                        Text {
                            text: stepRow.modelData
                            font.family: TambType.family
                            font.pixelSize: TambType.callout
                            color: stepRow.mark === "later" ? group.colors.inkTertiary
                                                            : group.colors.ink
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                }
            }

            // Finished: the outcome, a note for each thing left behind, and Quit.
            Loader {
                id: resultLoader
                width: parent.width
                active: uninstall.phase === "finished"
                sourceComponent: Column {
                    objectName: "uninstallResult"
                    width: resultLoader.width
                    spacing: 10
                    Component.onCompleted: uninstall.resultShown()
                    Component.onDestruction: uninstall.resultLeft()

                    TambStatus {
                        objectName: "uninstallStatus"
                        kind: uninstall.statusKind
                        label: uninstall.statusText
                        pixelSize: TambType.headline
                        width: parent.width
                    }
                    Repeater {
                        model: uninstall.notes
                        delegate: TambNote {
                            required property string modelData
                            width: parent ? parent.width : 0
                            tone: "attention"
                            text: modelData
                        }
                    }
                    Item {
                        width: parent.width
                        height: quitButton.height
                        TambPill {
                            id: quitButton
                            objectName: "uninstallQuit"
                            anchors.right: parent.right
                            kind: "primary"
                            compact: true
                            text: "Quit"
                            onClicked: uninstall.quit()
                        }
                    }
                    // Return quits, as the default button.
                    ShortcutScope {
                        objectName: "uninstallResultKeys"
                        onReturnPressed: uninstall.quit()
                    }
                }
            }
        }
    }

    // The footer as every group's.
    Text {
        objectName: "groupFooter"
        x: 16
        width: group.width - 32
        text: "Dragging Tamberlyn Host to the Trash leaves its permissions and parts behind; Uninstall takes everything away, so a new install starts fresh."
        font.family: TambType.family
        font.pixelSize: 12
        color: group.colors.inkSecondary
        wrapMode: Text.Wrap
    }
}
