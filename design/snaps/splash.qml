import QtQuick
import Tamberlyn.Design

// The launch splash alone over a window, as the main window opens (ui-snap --splash-time).
Item {
    width: 900
    height: 640
    TambSplash {
        title: "Tamberlyn Host"
    }
}
