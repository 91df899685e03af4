import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// Permissions: the two permissions the host needs, each with its way to manage it.
Column {
    id: page
    required property HostModel host
    required property NavigationModel nav
    required property SettingsModel settings

    spacing: 24

    SettingsGroup {
        objectName: "allowedGroup"
        TambTour.anchor: "host.permissions"
        title: "Allowed by macOS"
        footer: "Manage opens System Settings, where you control these permissions. Turning off Screen & system audio stops the picture and Mac sound. Turning off Control stops remote pointer and keyboard input."

        PermissionsContent {
            objectName: "permissionsContent"
            width: parent.width
            host: page.host
            showsManagement: true
        }
    }
}
