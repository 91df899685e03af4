import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// The Activity page as the settings window shows it, for ui-snap --host activity,
// activity-report (the report sheet open) and activity-unsupported.
Item {
    id: root
    required property HostModel host
    required property NavigationModel nav

    TambWallpaper {
        anchors.fill: parent
    }
    Flickable {
        anchors.fill: parent
        anchors.margins: 32
        contentHeight: page.implicitHeight
        HostActivitySettings {
            id: page
            width: parent.width
            host: root.host
        }
    }
}
