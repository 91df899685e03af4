import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// Help: the guided tour, and the first-run welcome once more.
Column {
    id: page
    required property HostModel host
    required property NavigationModel nav
    required property SettingsModel settings

    spacing: 24

    SettingsGroup {
        objectName: "gettingStartedGroup"
        title: "Getting started"
        footer: "Tours never start a connection, enable your camera or microphone, or change permissions."

        SettingsRow {
            objectName: "tourRow"
            TambTour.anchor: "host.help"
            icon: "questionmark"
            title: "Take a quick tour"
            detail: "Find your way around Tamberlyn Host, one step at a time."
            TambPill {
                objectName: "startTourButton"
                kind: "primary"
                compact: true
                text: "Start Tour"
                onClicked: page.nav.showTourStep(0)
            }
        }
        SettingsDivider {}
        SettingsRow {
            objectName: "welcomeRow"
            icon: "sparkles"
            title: "Show the welcome again"
            detail: "What Tamberlyn Host does and which permissions it needs."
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
    }
}
