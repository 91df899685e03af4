import QtQuick
import Tamberlyn.Host

// Placeholder: filled in by its own change.
Item {
    property HostModel host: null
    property NavigationModel nav: null
    property SettingsModel settings: null
}
