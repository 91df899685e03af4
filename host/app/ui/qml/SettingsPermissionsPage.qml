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
        title: "Screen sharing and input control"
        footer: "This desktop decides what Tamberlyn Host may do. Without screen sharing your devices get no picture or computer sound; without input control, no remote pointer or keyboard."

        PermissionsContent {
            objectName: "permissionsContent"
            width: parent.width
            host: page.host
            showsManagement: true
        }
    }
}
