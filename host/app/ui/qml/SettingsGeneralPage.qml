import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// General: the app's appearance, opening at login, keeping the computer awake and sharing the
// clipboard. The host stores each setting itself; the appearance is stored here.
Column {
    id: page
    required property HostModel host
    required property NavigationModel nav
    required property SettingsModel settings

    spacing: 24

    SettingsGroup {
        objectName: "thisMacGroup"
        title: "This computer"
        footer: "Ice is light and Midnight is dark, here and on the window icon. System follows this desktop's own setting."

        SettingsRow {
            objectName: "appearanceRow"
            icon: "circle.lefthalf.filled"
            title: "Appearance"
            TambAppearancePicker {
                objectName: "appearancePicker"
                width: 320
                selection: TambAppearance.applied
                onPicked: raw => page.settings.chooseAppearance(raw)
            }
        }
        SettingsDivider {}
        SettingsRow {
            objectName: "openAtLoginRow"
            icon: "power"
            title: "Open at login"
            detail: "Starts when you log in, so a computer without a monitor is always reachable."
            dimmed: !page.settings.openAtLogin
            SettingsToggle {
                objectName: "openAtLoginToggle"
                accessibleName: "Open at login"
                isOn: page.settings.openAtLogin
                busy: page.settings.openAtLoginBusy
                onSwitched: on => page.settings.setOpenAtLogin(on)
            }
        }
        SettingsDivider {}
        SettingsRow {
            objectName: "keepAwakeRow"
            icon: "moon.zzz"
            title: "Keep this computer awake"
            detail: "The computer doesn't go to sleep, so your devices can always connect. The screen still turns off."
            dimmed: !page.settings.keepMacAwake
            SettingsToggle {
                objectName: "keepAwakeToggle"
                accessibleName: "Keep this computer awake"
                isOn: page.settings.keepMacAwake
                onSwitched: on => page.settings.keepMacAwake = on
            }
        }
    }

    SettingsGroup {
        objectName: "whileConnectedGroup"
        title: "While connected"

        SettingsRow {
            objectName: "clipboardRow"
            icon: "doc.on.clipboard"
            title: "Share the clipboard"
            detail: "Copy on one, paste on the other. Text and pictures."
            dimmed: !page.settings.shareClipboard
            SettingsToggle {
                objectName: "clipboardToggle"
                accessibleName: "Share the clipboard"
                isOn: page.settings.shareClipboard
                onSwitched: on => page.settings.shareClipboard = on
            }
        }
    }
}
