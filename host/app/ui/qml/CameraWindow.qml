import QtQuick
import QtQuick.Window
import Tamberlyn.Design
import Tamberlyn.Host

// The "Device Camera" window, id "camera": what the device's camera sends, as meeting apps get
// it, with the "No signal" card while no frame came for 1.5 s.
Window {
    id: window
    required property HostModel host
    required property NavigationModel nav
    required property WindowManager shell

    objectName: "camera"
    title: "Device Camera"
    width: 520
    height: 380
    minimumWidth: 360
    minimumHeight: 260
    color: TambTheme.current.night

    CameraView {
        anchors.fill: parent
        host: window.host
        active: window.visible
    }

    Shortcut {
        sequences: ["Ctrl+,"]
        onActivated: window.shell.openSettings()
    }
    Shortcut {
        sequences: ["Ctrl+Q"]
        onActivated: window.host.quit()
    }
}
