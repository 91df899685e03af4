import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// The permissions card on the wallpaper, as the dashboard shows it, and the settings page's
// content with management beneath: `ui-snap permissions-card.qml --host permissions-…`.
Item {
    id: root
    required property HostModel host
    required property NavigationModel nav

    TambWallpaper {}

    Column {
        anchors.centerIn: parent
        width: 460
        spacing: 28
        PermissionsCard {
            width: parent.width
            host: root.host
        }
        Card {
            width: parent.width
            title: "Permissions"
            PermissionsContent {
                width: parent ? parent.width : 0
                host: root.host
                showsManagement: true
            }
        }
    }
}
