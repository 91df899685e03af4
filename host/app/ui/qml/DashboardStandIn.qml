import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// Stands in for the dashboard until it is built: the computer's name, the listener's state, the
// connected device or the pairing code, and the buttons the tour points at.
Item {
    id: page
    required property HostModel host
    required property NavigationModel nav

    TambCornerOverlay {
        TambIconButton {
            objectName: "settingsButton"
            systemImage: "gearshape"
            label: "Settings"
            onClicked: page.nav.openSettings("")
        }
    }

    TambGlass {
        anchors.centerIn: parent
        width: 520
        height: column.implicitHeight + 56
        Column {
            id: column
            anchors.centerIn: parent
            width: parent.width - 56
            spacing: 12
            Text {
                text: page.host.hostName
                font.family: TambType.family
                font.pixelSize: TambType.title2
                font.bold: true
                color: TambTheme.current.ink
            }
            Text {
                objectName: "listenerStatus"
                text: page.host.listenerStatus
                font.family: TambType.family
                font.pixelSize: TambType.callout
                color: TambTheme.current.inkSecondary
            }
            Text {
                objectName: "connection"
                width: parent.width
                wrapMode: Text.WordWrap
                text: page.host.connectedDevice !== ""
                      ? "Connected: " + page.host.connectedDevice
                      : page.host.pairingCode !== ""
                        ? "Pair a device with this code: " + page.host.pairingCode
                        : page.host.pairedDeviceCount + " paired devices"
                font.family: TambType.family
                font.pixelSize: TambType.body
                color: TambTheme.current.ink
            }
            Row {
                spacing: 12
                TambPill {
                    kind: "primary"
                    text: "Pair a Device"
                    onClicked: page.nav.beginPairing()
                }
                TambPill {
                    text: "Need help getting started?"
                    onClicked: page.nav.showTourStep(0)
                }
            }
        }
    }
}
