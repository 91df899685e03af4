import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// The settings with what opens over them, for looking at menus, pop-ups and tool tips in both
// schemes: on the Screen page the monitor pop-up is open, on Meeting Apps the microphone's "…"
// menu; on either, Done's tool tip shows. `ui-snap popups.qml --host settings-monitors --page
// settings --section screen` or `--host meeting-apps-outdated --page settings --section
// meetingApps`.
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

    TambToolTip {
        id: tip
        text: "Back to your devices"
        delay: 0
    }

    // Once in the window, where pop-ups open.
    Window.onWindowChanged: {
        if (!Window.window)
            return
        const done = find(main, "doneButton")
        if (done) {
            tip.parent = done
            tip.visible = true
        }
        const popUp = find(main, "monitorPopUp")
        if (root.nav.section === "screen" && popUp)
            popUp.popup.open()
        const row = find(main, "microphoneComponentRow")
        const options = row ? find(row, "optionsButton") : null
        if (root.nav.section === "meetingApps" && options)
            options.clicked()
    }
}
