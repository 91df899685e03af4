import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// The uninstall group with its confirmation open, for `ui-snap --host paired`.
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
        confirming: true
    }
}
