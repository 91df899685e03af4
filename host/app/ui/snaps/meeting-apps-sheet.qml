import QtQuick
import Tamberlyn.Host

// The settings window on the Meeting Apps page with the microphone's uninstall sheet open:
// `ui-snap meeting-apps-sheet.qml --host meeting-apps-outdated --page settings --section meetingApps`.
Item {
    id: root
    required property HostModel host
    required property NavigationModel nav

    function find(item, name) {
        if (item.objectName === name)
            return item
        for (let i = 0; i < item.children.length; ++i) {
            const found = find(item.children[i], name)
            if (found)
                return found
        }
        return null
    }

    HostMainView {
        id: main
        anchors.fill: parent
        host: root.host
        nav: root.nav
    }

    // Once in the window, where the sheet opens.
    Window.onWindowChanged: {
        const row = find(main, "microphoneComponentRow")
        if (row && Window.window)
            row.ask("uninstall")
    }
}
