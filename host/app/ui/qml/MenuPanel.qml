import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// Stands in for the tray's panel until it is built: the state in a line or two, and the app's
// actions.
Item {
    id: panel
    required property HostModel host
    required property NavigationModel nav
    required property WindowManager shell

    implicitWidth: Math.max(320, actions.implicitWidth + 32)
    implicitHeight: column.implicitHeight + 32

    TambWallpaper {}
    Column {
        id: column
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 10
        Text {
            text: "Tamberlyn Host"
            font.family: TambType.family
            font.pixelSize: TambType.headline
            font.bold: true
            color: TambTheme.current.ink
        }
        Text {
            width: parent.width
            wrapMode: Text.WordWrap
            text: panel.host.connectedDevice !== "" ? "Connected: " + panel.host.connectedDevice
                                                   : panel.host.listenerStatus
            font.family: TambType.family
            font.pixelSize: TambType.callout
            color: TambTheme.current.inkSecondary
        }
        Row {
            id: actions
            spacing: 8
            TambPill { compact: true; kind: "primary"; text: "Open"; onClicked: panel.shell.open("main") }
            TambPill { compact: true; text: "Settings…"; onClicked: panel.shell.openSettings() }
            TambPill { compact: true; text: "Camera"; onClicked: panel.shell.open("camera") }
            TambPill { compact: true; kind: "destructive"; text: "Quit"; onClicked: panel.host.quit() }
        }
    }
}
