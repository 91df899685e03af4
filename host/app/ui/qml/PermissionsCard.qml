import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// The permissions in a titled card, without management: the dashboard and the tray panel show
// it while a permission is missing (`bothAllowed` tells them when to stop).
Card {
    id: card
    required property HostModel host
    readonly property bool bothAllowed: content.bothAllowed

    title: content.title
    subtitle: content.subtitle

    PermissionsContent {
        id: content
        width: parent ? parent.width : 0
        host: card.host
        showsManagement: false
        colors: card.colors
    }
}
