import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// The camera window's content: the night ground, the picture fitted to the window, and the
// forced-dark "No signal" card over it.
Item {
    id: view
    required property HostModel host
    // Unused here; the app's views all take the navigation.
    property NavigationModel nav
    property bool active: true
    readonly property bool noSignal: frame.noSignal

    implicitWidth: 520
    implicitHeight: 380

    Rectangle {
        anchors.fill: parent
        color: TambTheme.current.night
    }
    CameraFrameItem {
        id: frame
        objectName: "cameraFrame"
        anchors.fill: parent
        host: view.host
        active: view.active
    }
    Item {
        objectName: "noSignalCard"
        anchors.fill: parent
        visible: frame.noSignal
        TambWallpaperPainter {
            anchors.fill: parent
            dark: true
        }
        Column {
            anchors.centerIn: parent
            spacing: 12
            TamberlynMark {
                anchors.horizontalCenter: parent.horizontalCenter
                size: 56
                // The card is dark whatever the appearance.
                dark: true
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "No signal from the device camera"
                font.family: TambType.family
                font.pixelSize: TambType.headline
                font.bold: true
                color: "white"
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Turn the camera on in the Tamberlyn bar on the device."
                font.family: TambType.family
                font.pixelSize: TambType.callout
                color: Qt.rgba(1, 1, 1, 0.7)
            }
        }
    }
}
