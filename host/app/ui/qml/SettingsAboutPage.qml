import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// About: the app's name and mark, the updater's status, the build channel and the maker's
// credit; the welcome again, Quit, and the uninstall.
Column {
    id: page
    required property HostModel host
    required property NavigationModel nav
    required property SettingsModel settings
    // The settings page's way to bring an element into view; nothing by default.
    property var reveal: null
    readonly property TambColors colors: TambTheme.current

    spacing: 24

    SettingsGroup {
        objectName: "aboutGroup"
        Row {
            spacing: 16
            TamberlynMark {
                anchors.verticalCenter: parent.verticalCenter
                size: 56
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                Text {
                    objectName: "appName"
                    text: "Tamberlyn Host"
                    font.family: TambType.family
                    font.pixelSize: TambType.title3
                    font.weight: Font.DemiBold
                    color: page.colors.ink
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                UpdateStatusView {
                    objectName: "updateStatus"
                    host: page.host
                    nav: page.nav
                    settings: page.settings
                }
                Text {
                    objectName: "buildChannel"
                    visible: page.settings.buildChannel !== ""
                    text: page.settings.buildChannel
                    font.family: TambType.family
                    font.pixelSize: TambType.caption
                    color: page.colors.inkSecondary
                }
                VellacourtCredit {
                    objectName: "credit"
                }
            }
        }
    }

    SettingsGroup {
        objectName: "leaveGroup"
        footer: "Quitting stops your devices from reaching this computer until Tamberlyn Host opens again."

        SettingsRow {
            objectName: "welcomeRow"
            icon: "sparkles"
            title: "Welcome"
            detail: "What Tamberlyn Host does, and what it needs, page by page."
            TambPill {
                objectName: "showWelcomeButton"
                kind: "secondary"
                compact: true
                text: "Show Again"
                onClicked: {
                    page.host.hasSeenOnboarding = false
                    page.nav.page = "dashboard"
                }
            }
        }
        SettingsDivider {}
        SettingsRow {
            objectName: "quitRow"
            icon: "xmark.circle"
            title: "Quit Tamberlyn Host"
            TambPill {
                objectName: "quitButton"
                kind: "secondary"
                compact: true
                text: "Quit"
                onClicked: page.host.quit()
            }
        }
    }

    UninstallGroup {
        host: page.host
        reveal: page.reveal
    }
}
