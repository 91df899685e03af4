import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// The settings page of the Activity section: the Activity panel over the host's one Activity
// model; empty where the host keeps no journal.
Item {
    id: page
    required property HostModel host

    implicitWidth: 560
    implicitHeight: activity.available ? panel.implicitHeight : 0

    ActivityModel {
        id: activity
        host: page.host
    }

    DiagnosticActivityPanel {
        id: panel
        objectName: "activityPanel"
        width: parent.width
        model: activity
        visible: activity.available
        shown: page.visible && activity.available
    }
}
