import QtQuick
import QtQuick.Window
import Tamberlyn.Design
import Tamberlyn.Host

// The tray's frameless panel: hidden when it loses focus and on Escape.
Window {
    id: window
    required property HostModel host
    required property NavigationModel nav
    required property WindowManager shell

    // Not shown on a frameless panel; it names the window for assistive technologies.
    title: "Tamberlyn Menu"
    flags: Qt.Tool | Qt.FramelessWindowHint
    width: menu.implicitWidth
    height: menu.implicitHeight
    onActiveChanged: if (!active) window.hide()
    MenuPanel {
        id: menu
        anchors.fill: parent
        focus: true
        host: window.host
        nav: window.nav
        shell: window.shell
    }
    ShortcutScope {
        onEscapePressed: window.hide()
    }
}
