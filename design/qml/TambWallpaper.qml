import QtQuick
import Tamberlyn.Design

// The full-window backdrop. Fills its container and takes no clicks.
TambWallpaperPainter {
    anchors.fill: parent
    dark: TambTheme.dark
}
