import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// The uninstall group as the About page holds it, for `ui-snap --host uninstall-…`.
Item {
    id: root
    required property HostModel host
    property var nav

    TambWallpaper {
        anchors.fill: parent
    }
    UninstallGroup {
        x: 40
        y: 32
        width: root.width - 80
        host: root.host
    }
}
