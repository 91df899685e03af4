import QtQuick
import Tamberlyn.Design

// The application icon as a view: the mark on its rounded tile, drawn as the window icon is.
AppIconItem {
    property real size: 64
    width: size
    height: size
    dark: TambTheme.dark
    Accessible.role: Accessible.Graphic
    Accessible.name: qsTr("Tamberlyn")
}
