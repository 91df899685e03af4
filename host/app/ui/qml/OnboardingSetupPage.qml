import QtQuick
import QtQuick.Templates as T
import Tamberlyn.Design
import Tamberlyn.Host

// One setup step: its tile with a glow, its title and message, the status row with the step's
// one control, and the note below it (the repair note, or what the step is waiting for).
HostOnboardingPage {
    id: setup
    required property OnboardingModel flow
    required property string step
    signal continueRequested()

    // Evaluated again on every change of the host's state or of what was asked.
    readonly property var info: setup.flow.revision >= 0 ? setup.flow.page(setup.step) : ({})
    readonly property var tintColors: TambTheme.tintColors(info.tint || "moon")

    hero: Component {
        Item {
            implicitWidth: 96
            implicitHeight: 96
            TambRadialGlow {
                anchors.centerIn: parent
                width: 220
                height: 220
                color: Qt.rgba(setup.tintColors[0].r, setup.tintColors[0].g, setup.tintColors[0].b,
                               setup.colors.dark ? 0.2 : 0.3)
                Accessible.ignored: true
            }
            TambIconTile {
                anchors.fill: parent
                systemImage: setup.info.symbol
                tint: setup.info.tint
                size: 96
            }
        }
    }
    title: info.title
    message: info.message
    content: Component {
        Column {
            width: setup.width - 80
            spacing: 12

            Item {
                id: statusRow
                objectName: "statusRow"
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(500, parent.width)
                height: Math.max(32, names.implicitHeight) + 28
                Accessible.role: Accessible.Grouping
                Accessible.name: setup.info.rowName + ", " + setup.info.statusLabel

                TambGlass {
                    anchors.fill: parent
                    radius: 18
                    strong: false
                    elevated: true
                    colors: setup.colors
                }
                TambIconTile {
                    id: rowTile
                    x: 18
                    anchors.verticalCenter: parent.verticalCenter
                    systemImage: setup.info.symbol
                    tint: setup.info.tint
                    size: 32
                    dimmed: !setup.info.done
                }
                Column {
                    id: names
                    x: rowTile.x + rowTile.width + 12
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.max(0, control.x - x - 16)
                    spacing: 2
                    Text {
                        width: parent.width
                        text: setup.info.rowName
                        font.family: TambType.family
                        font.pixelSize: TambType.headline
                        font.weight: Font.Bold
                        color: setup.colors.ink
                        wrapMode: Text.Wrap
                        Accessible.ignored: true
                    }
                    TambStatus {
                        objectName: "stepStatus"
                        width: parent.width
                        kind: setup.info.statusKind
                        label: setup.info.statusLabel
                        pixelSize: TambType.caption
                        colors: setup.colors
                    }
                }
                Item {
                    id: control
                    anchors.right: parent.right
                    anchors.rightMargin: 18
                    anchors.verticalCenter: parent.verticalCenter
                    x: parent.width - 18 - width
                    width: setup.info.control === "toggle" ? startupSwitch.width
                         : setup.info.control === "checkmark" ? check.width
                         : setup.info.control === "openSettings" ? settingsButton.width
                         : actionButton.width
                    height: 32

                    T.Switch {
                        id: startupSwitch
                        objectName: "startupSwitch"
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.right: parent.right
                        visible: setup.info.control === "toggle"
                        implicitWidth: 40
                        implicitHeight: 24
                        focusPolicy: Qt.StrongFocus
                        // Shows only the value the host publishes.
                        checked: setup.flow.openAtLogin
                        Accessible.role: Accessible.CheckBox
                        Accessible.name: setup.info.rowName
                        Accessible.checkable: true
                        Accessible.checked: checked
                        onToggled: {
                            setup.flow.setStartup(checked)
                            checked = Qt.binding(function() { return setup.flow.openAtLogin })
                        }
                        indicator: Rectangle {
                            width: 40
                            height: 24
                            radius: 12
                            color: startupSwitch.checked ? setup.colors.accent : setup.colors.fillWell
                            border.width: 0.5
                            border.color: setup.colors.fillHairline
                            Rectangle {
                                x: startupSwitch.checked ? parent.width - width - 2 : 2
                                y: 2
                                width: 20
                                height: 20
                                radius: 10
                                color: "white"
                                Behavior on x {
                                    NumberAnimation { duration: TambMotion.duration(0.2) }
                                }
                            }
                            TambFocusRing {
                                target: startupSwitch
                                colors: setup.colors
                            }
                        }
                    }
                    TambSymbol {
                        id: check
                        objectName: "doneCheck"
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.right: parent.right
                        visible: setup.info.control === "checkmark"
                        name: "checkmark.circle.fill"
                        size: TambType.title2 + 4
                        color: setup.colors.good
                    }
                    TambPill {
                        id: settingsButton
                        objectName: "openSettingsButton"
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.right: parent.right
                        visible: setup.info.control === "openSettings"
                        text: "Open Settings…"
                        kind: "secondary"
                        compact: true
                        colors: setup.colors
                        onClicked: setup.flow.openSettings(setup.step)
                    }
                    TambPill {
                        id: actionButton
                        objectName: "actionButton"
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.right: parent.right
                        visible: setup.info.control === "actionButton"
                        enabled: setup.info.buttonEnabled
                        text: setup.info.buttonLabel
                        kind: "primary"
                        compact: true
                        colors: setup.colors
                        onClicked: setup.flow.act(setup.step)
                    }
                }
            }
            TambNote {
                objectName: "fixNote"
                visible: setup.info.fix
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(500, parent.width)
                tone: "attention"
                text: "This desktop remembers an earlier copy of Tamberlyn Host. Fix access clears it and asks once more."
                colors: setup.colors
            }
            TambPill {
                objectName: "fixAccessButton"
                visible: setup.info.fix
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Fix access"
                kind: "primary"
                compact: true
                colors: setup.colors
                onClicked: setup.flow.fixAccess()
            }
            TambNote {
                objectName: "waitingNote"
                visible: !setup.info.fix && setup.info.note !== ""
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(500, parent.width)
                tone: setup.info.failed ? "bad" : "info"
                text: setup.info.note
                colors: setup.colors
            }
        }
    }
    buttons: Component {
        TambPill {
            objectName: "continueButton"
            width: parent ? parent.width : implicitWidth
            text: "Continue"
            kind: "primary"
            wide: true
            colors: setup.colors
            onClicked: setup.continueRequested()
        }
    }
}
