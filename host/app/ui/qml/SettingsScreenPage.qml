import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// Screen: what a connecting device sees, a separate screen or this computer's own, and with two
// monitors or more which of them.
Column {
    id: page
    required property HostModel host
    required property NavigationModel nav
    required property SettingsModel settings

    spacing: 24

    SettingsGroup {
        objectName: "devicesSeeGroup"
        title: "Devices see"
        footer: "A new choice applies the next time a device connects."

        SettingsRow {
            objectName: "screenModeRow"
            icon: "display.2"
            title: "Screen"
            detail: page.settings.screenDetail
            detailBelow: true
            SettingsPopUp {
                objectName: "displayModePopUp"
                accessibleName: "Screen"
                choices: page.settings.displayModes
                value: page.settings.displayMode
                onChosen: tag => page.settings.displayMode = tag
            }
        }
        SettingsDivider {
            visible: page.settings.monitorShown
        }
        SettingsRow {
            objectName: "monitorRow"
            visible: page.settings.monitorShown
            icon: "display"
            title: "Monitor"
            detail: "Which of this computer's monitors your devices see."
            detailBelow: true
            SettingsPopUp {
                objectName: "monitorPopUp"
                accessibleName: "Monitor"
                choices: page.settings.monitorChoices
                value: page.settings.monitor
                onChosen: tag => page.settings.monitor = tag
            }
        }
    }
}
