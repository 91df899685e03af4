import QtQuick
import QtQuick.Window
import Tamberlyn.Design
import Tamberlyn.Host

// The one window of a copy started outside an Applications folder, id "install".
Window {
    id: window
    required property InstallerModel installer

    objectName: "install"
    title: installer.title
    width: 620
    height: 480
    minimumWidth: 520
    minimumHeight: 460
    visible: true
    color: TambTheme.current.surface

    InstallerView {
        anchors.fill: parent
        installer: window.installer
    }
}
