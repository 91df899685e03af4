import QtQuick
import Tamberlyn.Design

// A recessed, hairline-edged field behind content inside a card.
Rectangle {
    property TambColors colors: TambTheme.current

    radius: TambTheme.radiusWell
    color: colors.fillWell
    border.width: TambTheme.hairline
    border.color: colors.fillHairline
}
