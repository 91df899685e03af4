import QtQuick
import Tamberlyn.Design

// The hairline between two rows of a settings group.
Rectangle {
    property TambColors colors: TambTheme.current

    width: parent ? parent.width : 0
    height: TambTheme.hairline
    color: colors.fillHairline
    Accessible.ignored: true
}
