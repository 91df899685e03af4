import QtQuick
import Tamberlyn.Design

// The crescent at `size` × `size`: the scheme's brand gradient, or one flat colour when
// `monochrome` is set.
MarkItem {
    id: mark
    property real size: 32
    width: size
    height: size
    dark: TambTheme.dark
    Accessible.role: Accessible.Graphic
    Accessible.name: qsTr("Tamberlyn")
}
