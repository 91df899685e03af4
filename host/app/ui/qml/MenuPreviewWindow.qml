import QtQuick
import QtQuick.Window
import Tamberlyn.Host

// The design aid's floating window with the panel's content.
Window {
    id: window
    required property HostModel host
    required property NavigationModel nav
    required property WindowManager shell

    width: menu.implicitWidth
    height: menu.implicitHeight
    MenuPanel {
        id: menu
        anchors.fill: parent
        host: window.host
        nav: window.nav
        shell: window.shell
    }
}
