import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Window
import Tamberlyn.Design
import Tamberlyn.Host

// The tray's panel: whether this computer is ready, missing permissions, the session, the paired
// devices with their state, pairing, the main window and Quit. Flat fills: nothing of the
// desktop shows through a tray panel. Each showing reads the permissions and components again.
Item {
    id: panel

    // Carries the window's key router, so Return presses the focused control here as well.
    ShortcutScope {}
    objectName: "menuBarPanel"
    required property HostModel host
    required property NavigationModel nav
    property WindowManager shell: null
    readonly property DashboardModel dash: model
    readonly property bool shown: Window.window ? Window.window.visible : false

    function openMainWindow(settings) {
        if (settings)
            nav.openSettings("")
        else
            nav.page = "dashboard"
        if (shell)
            shell.open("main")
    }
    function refresh() {
        host.refreshPermissions()
        host.refreshComponentStatus()
    }

    implicitWidth: 360
    implicitHeight: column.implicitHeight + 28

    DashboardModel {
        id: model
        objectName: "menuBarModel"
        host: panel.host
        shown: panel.shown
    }
    onShownChanged: {
        host.windowShown(shown)
        if (shown)
            refresh()
    }
    Component.onCompleted: if (shown) host.windowShown(true)
    Component.onDestruction: if (shown && host) host.windowShown(false)

    Shortcut {
        sequences: ["Ctrl+Q"]
        onActivated: panel.host.quit()
    }

    TambWallpaper {}

    Column {
        id: column
        x: 14
        y: 14
        width: parent.width - 28
        spacing: 12

        Item {
            width: parent.width
            height: header.implicitHeight + 8
            Row {
                id: header
                y: 4
                spacing: 12
                TamberlynMark {
                    anchors.verticalCenter: parent.verticalCenter
                    size: 40
                }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 3
                    Text {
                        text: "Tamberlyn Host"
                        font.family: TambType.family
                        font.pixelSize: TambType.title3
                        font.weight: Font.DemiBold
                        color: TambTheme.current.ink
                    }
                    TambStatus {
                        objectName: "menuBarStatus"
                        kind: model.listenerReady ? "good" : "attention"
                        label: panel.host.hostName
                        pixelSize: TambType.caption
                    }
                }
            }
            TambIconButton {
                objectName: "menuBarSettings"
                anchors.right: parent.right
                anchors.verticalCenter: header.verticalCenter
                systemImage: "gearshape"
                label: "Settings"
                usesMaterial: false
                TambToolTip {
                    visible: parent.hovered
                    text: "Settings"
                }
                onClicked: panel.openMainWindow(true)
            }
        }

        PermissionsCard {
            objectName: "menuBarPermissions"
            width: parent.width
            visible: !bothAllowed
            usesMaterial: false
            host: panel.host
        }

        SessionCard {
            objectName: "menuBarSessionCard"
            width: parent.width
            visible: model.sessionActive
            usesMaterial: false
            dash: model
            shell: panel.shell
        }

        Card {
            objectName: "menuBarDevices"
            width: parent.width
            usesMaterial: false
            title: "Your devices"
            subtitle: model.deviceCount === 0 ? "None paired yet." : ""
            Repeater {
                model: panel.dash.devices
                delegate: Item {
                    required property var modelData
                    objectName: "menuBarDevice:" + modelData.name
                    width: parent ? parent.width : 0
                    height: 30
                    Accessible.role: Accessible.StaticText
                    Accessible.name: modelData.name + ", "
                                     + (modelData.connected ? "Connected" : "Not connected")
                    TambIconTile {
                        id: deviceIcon
                        anchors.verticalCenter: parent.verticalCenter
                        systemImage: modelData.symbol
                        tint: modelData.connected ? "moon" : "slate"
                        size: 26
                    }
                    Text {
                        anchors.left: deviceIcon.right
                        anchors.leftMargin: 10
                        anchors.right: deviceState.left
                        anchors.rightMargin: 10
                        anchors.verticalCenter: parent.verticalCenter
                        text: modelData.name
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.family: TambType.family
                        font.pixelSize: TambType.body
                        color: TambTheme.current.ink
                    }
                    TambStatus {
                        id: deviceState
                        objectName: "menuBarDeviceStatus"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        kind: modelData.connected ? "good" : "off"
                        label: modelData.connected ? "Connected" : "Not connected"
                        pixelSize: TambType.caption
                    }
                }
            }
            TambPill {
                objectName: "menuBarPair"
                compact: true
                usesMaterial: false
                text: "Pair a Device"
                onClicked: {
                    panel.nav.beginPairing()
                    panel.openMainWindow(false)
                }
            }
        }

        Item {
            width: parent.width
            height: openButton.implicitHeight
            TambPill {
                id: openButton
                objectName: "menuBarOpen"
                compact: true
                usesMaterial: false
                text: "Open Tamberlyn Host"
                onClicked: panel.openMainWindow(false)
            }
            TambLink {
                objectName: "menuBarQuit"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: "Quit"
                pixelSize: TambType.callout
                color: TambTheme.current.inkSecondary
                Accessible.role: Accessible.Button
                onClicked: panel.host.quit()
            }
        }
    }
}
