import QtQuick
import QtQuick.Window
import Tamberlyn.Design
import Tamberlyn.Host

// The main window, id "main": the main view with its size floor, and the app's shortcuts.
Window {
    id: window
    required property HostModel host
    required property NavigationModel nav
    required property WindowManager shell

    objectName: "main"
    title: "Tamberlyn"
    width: 980
    height: 700
    minimumWidth: 820
    minimumHeight: 600
    // The wallpaper's own ground, not black, for whatever shows before the first frame.
    color: TambTheme.current.surface

    HostMainView {
        id: mainView
        anchors.fill: parent
        host: window.host
        nav: window.nav
        shown: window.visible
        shell: window.shell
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
