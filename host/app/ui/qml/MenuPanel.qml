import QtQuick
import Tamberlyn.Host

// The tray's panel content, as the tray window and the menu preview hold it.
MenuBarPanel {}
