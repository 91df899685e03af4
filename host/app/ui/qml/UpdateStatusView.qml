import QtQuick
import QtQuick.Controls.Basic
import Tamberlyn.Design
import Tamberlyn.Host

// The About page's one line about updates: the version, what the updater is doing, the button
// that installs a verified update and, while the updater has a feed, the link that checks now.
Row {
    id: view
    property HostModel host: null
    property NavigationModel nav: null
    property SettingsModel settings: null
    readonly property alias model: status
    readonly property TambColors colors: TambTheme.current

    spacing: 8

    UpdateStatusModel {
        id: status
        objectName: "updateStatusModel"
        host: view.host
    }

    Text {
        id: caption
        objectName: "updateText"
        visible: status.content === "text"
        anchors.verticalCenter: parent.verticalCenter
        text: status.text
        font.family: TambType.family
        font.pixelSize: TambType.caption
        color: status.tone === "secondary" ? view.colors.inkSecondary : view.colors.inkTertiary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        Accessible.description: status.help

        HoverHandler {
            id: captionHover
        }
        TambToolTip {
            objectName: "updateHelp"
            visible: captionHover.hovered && status.help !== ""
            text: status.help
            delay: 600
        }
    }

    // A plain link, not a pill.
    Text {
        id: link
        objectName: "checkForUpdates"
        visible: status.showsCheckLink
        anchors.verticalCenter: parent.verticalCenter
        text: "Check for updates"
        font.family: TambType.family
        font.pixelSize: TambType.caption
        font.underline: linkHover.hovered || activeFocus
        color: view.colors.accent
        activeFocusOnTab: true
        Accessible.role: Accessible.Link
        Accessible.name: text
        Accessible.onPressAction: status.checkForUpdates()
        Keys.onSpacePressed: status.checkForUpdates()

        HoverHandler {
            id: linkHover
            cursorShape: Qt.PointingHandCursor
        }
        TapHandler {
            onTapped: status.checkForUpdates()
        }
    }

    TambPill {
        objectName: "restartToUpdate"
        visible: status.content === "restartButton"
        kind: "primary"
        compact: true
        text: status.text
        onClicked: status.restartToUpdate()
    }
}
