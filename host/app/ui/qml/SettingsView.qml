import QtQuick
import QtQuick.Controls.Basic
import Tamberlyn.Design
import Tamberlyn.Host

// The settings page of the main window: the sidebar of sections, the header with Back and Done,
// and the chosen section's title, subtitle and page in a scroll area. Escape (in the main view)
// and Done return to the dashboard; Ctrl+[ or Alt+Left go back while there is somewhere to go.
FocusScope {
    id: view
    required property HostModel host
    required property NavigationModel nav
    // Whether the main view shows the settings now: the keys answer only then.
    property bool shown: true
    readonly property alias settings: settingsModel
    readonly property TambColors colors: TambTheme.current

    readonly property var current: sectionData(nav.section) || nav.sections[0]
    readonly property bool canGoBack: nav.history.length > 0
    readonly property string backTooltip: canGoBack
        ? "Back to " + sectionData(nav.history[nav.history.length - 1]).title + " (Ctrl+[)" : ""

    function sectionData(id) {
        for (const s of nav.sections)
            if (s.id === id)
                return s
        return null
    }
    // Scrolls the page so the element named `id` sits at the bottom of the visible area.
    function reveal(id) {
        const item = findItem(pageLoader.item, id)
        if (!item)
            return
        // What just appeared (an inline confirmation) is laid out when the window next polishes;
        // the columns around it place it now, so the scroll reaches its real bottom.
        for (let up = item; up && up !== scroller; up = up.parent)
            if (typeof up.forceLayout === "function")
                up.forceLayout()
        const bottom = item.mapToItem(pageColumn, 0, item.height).y
        scroller.scrollSmoothlyTo(bottom - scroller.height, TambMotion.duration(0.3))
    }
    function findItem(from, name) {
        if (!from)
            return null
        if (from.objectName === name)
            return from
        // Indexed: an item's child list is no iterable here.
        const children = from.children || []
        for (let i = 0; i < children.length; ++i) {
            const found = findItem(children[i], name)
            if (found)
                return found
        }
        return null
    }

    Keys.onPressed: (event) => scroller.handleKey(event)

    SettingsModel {
        id: settingsModel
        objectName: "settingsModel"
        host: view.host
    }

    // --- The sidebar ---
    TambGlass {
        id: sidebar
        objectName: "settingsSidebar"
        TambTour.anchor: "host.navigation"
        x: 10
        y: 10
        width: 240
        height: view.height - 20
        radius: 22
        strong: true
        elevated: true

        Column {
            id: groups
            x: 10
            y: 40
            width: parent.width - 20
            spacing: 4
            Repeater {
                model: view.nav.sidebarGroups
                delegate: Column {
                    id: groupColumn
                    required property var modelData
                    width: groups.width
                    spacing: 4
                    Text {
                        visible: groupColumn.modelData.title !== ""
                        text: groupColumn.modelData.title
                        font.family: TambType.family
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        color: view.colors.inkTertiary
                        leftPadding: 8
                        topPadding: 12
                        bottomPadding: 3
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }
                    Repeater {
                        model: groupColumn.modelData.sections
                        delegate: SettingsSidebarRow {
                            required property string modelData
                            section: view.sectionData(modelData)
                            selected: modelData === view.nav.section
                            showsDot: modelData === "permissions" && settingsModel.permissionMissing
                            onClicked: view.nav.show(modelData)
                        }
                    }
                }
            }
        }
        Column {
            id: foot
            x: 10
            width: parent.width - 20
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 10
            spacing: 4
            Repeater {
                model: ["activity", "help", "about"]
                delegate: SettingsSidebarRow {
                    required property string modelData
                    section: view.sectionData(modelData)
                    selected: modelData === view.nav.section
                    onClicked: view.nav.show(modelData)
                }
            }
        }
    }

    // --- The header ---
    Item {
        id: header
        objectName: "settingsHeader"
        anchors.left: sidebar.right
        anchors.right: parent.right
        anchors.leftMargin: 10
        y: 0
        height: 10 + doneButton.height + 16

        TambPill {
            id: backButton
            objectName: "backButton"
            x: 28
            y: 10
            kind: "secondary"
            text: "Back"
            visible: opacity > 0
            opacity: view.canGoBack ? 1 : 0
            enabled: view.canGoBack
            Behavior on opacity {
                NumberAnimation { duration: TambMotion.duration(0.2); easing.type: Easing.OutCubic }
            }
            TambToolTip {
                visible: parent.hovered && view.canGoBack
                text: view.backTooltip
            }
            contentItem: Row {
                spacing: 6
                TambSymbol {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "chevron.left"
                    size: 13
                    color: view.colors.inkSecondary
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: backButton.text
                    font.family: TambType.family
                    font.pixelSize: TambType.body
                    font.weight: Font.Medium
                    color: view.colors.inkSecondary
                }
            }
            onClicked: view.nav.back()
        }
        TambPill {
            id: doneButton
            objectName: "doneButton"
            anchors.right: parent.right
            anchors.rightMargin: 28
            y: 10
            kind: "primary"
            text: "Done"
            TambToolTip {
                visible: parent.hovered
                text: "Back to your devices"
            }
            onClicked: view.nav.page = "dashboard"
        }
    }

    // --- The page area ---
    // Arrows and Page keys scroll the page; from the sidebar too (below).
    TambScrollArea {
        id: scroller
        objectName: "settingsScroller"
        focus: true
        anchors.left: sidebar.right
        anchors.leftMargin: 10
        anchors.right: parent.right
        anchors.top: header.bottom
        anchors.bottom: parent.bottom
        // The page fades under the header and the bottom edge where a shader can mask it; the
        // software renderer has none, so the page is clipped there.
        contentHeight: pageColumn.height

        Column {
            id: pageColumn
            objectName: "settingsPageColumn"
            x: 28
            width: Math.min(820, scroller.width - 56)
            // Room for the fade under the header where it is drawn; without it a clip needs less.
            topPadding: 8
            bottomPadding: 28
            spacing: 24

            Column {
                width: parent.width
                spacing: 4
                Text {
                    objectName: "sectionTitle"
                    width: parent.width
                    text: view.current.title
                    font.family: TambType.family
                    font.pixelSize: 26
                    font.bold: true
                    color: view.colors.ink
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Text {
                    objectName: "sectionSubtitle"
                    width: parent.width
                    text: view.current.subtitle
                    font.family: TambType.family
                    font.pixelSize: 14
                    color: view.colors.inkSecondary
                    wrapMode: Text.Wrap
                }
            }

            Loader {
                id: pageLoader
                objectName: "settingsSectionPage"
                width: parent.width
                height: item ? item.implicitHeight : 0
                sourceComponent: {
                    switch (view.nav.section) {
                    case "general": return generalPage
                    case "screen": return screenPage
                    case "meetingApps": return meetingAppsPage
                    case "devices": return devicesPage
                    case "restartAndLogin": return restartPage
                    case "permissions": return permissionsPage
                    case "activity": return activityPage
                    case "help": return helpPage
                    case "about": return aboutPage
                    }
                    return null
                }
                // A new section's page fades in; the scroll starts at its top.
                onLoaded: {
                    scroller.scrollTo(0)
                    fadeIn.restart()
                }
                NumberAnimation {
                    id: fadeIn
                    target: pageLoader
                    property: "opacity"
                    from: 0
                    to: 1
                    duration: TambMotion.duration(0.2)
                    easing.type: Easing.OutCubic
                }
            }
        }
    }

    Component {
        id: generalPage
        SettingsGeneralPage { host: view.host; nav: view.nav; settings: settingsModel }
    }
    Component {
        id: screenPage
        SettingsScreenPage { host: view.host; nav: view.nav; settings: settingsModel }
    }
    Component {
        id: meetingAppsPage
        SettingsMeetingAppsPage { host: view.host; nav: view.nav; settings: settingsModel }
    }
    Component {
        id: devicesPage
        SettingsDevicesPage { host: view.host; nav: view.nav; settings: settingsModel }
    }
    Component {
        id: restartPage
        SettingsRestartPage { host: view.host; nav: view.nav; settings: settingsModel }
    }
    Component {
        id: permissionsPage
        SettingsPermissionsPage { host: view.host; nav: view.nav; settings: settingsModel }
    }
    Component {
        id: activityPage
        HostActivitySettings { host: view.host }
    }
    Component {
        id: helpPage
        SettingsHelpPage { host: view.host; nav: view.nav; settings: settingsModel }
    }
    Component {
        id: aboutPage
        SettingsAboutPage {
            host: view.host
            nav: view.nav
            settings: settingsModel
            reveal: view.reveal
        }
    }

    // Ctrl+[ and Alt+Left go back while there is somewhere to go.
    Shortcut {
        sequences: ["Ctrl+[", "Alt+Left"]
        enabled: view.shown && view.canGoBack
        onActivated: view.nav.back()
    }
    // Return is Done; a sheet or an inline confirmation that shows answers it first.
    ShortcutScope {
        objectName: "settingsReturn"
        active: view.shown
        onReturnPressed: view.nav.page = "dashboard"
    }
}
