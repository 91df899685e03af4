import QtQuick
import Tamberlyn.Design

// Stands in for the brand mark until the design system draws it: a gradient disc.
Rectangle {
    property real size: 56
    width: size
    height: size
    radius: size / 2
    gradient: Gradient {
        GradientStop { position: 0; color: TambTheme.current.glowIndigo }
        GradientStop { position: 1; color: TambTheme.current.glowViolet }
    }
}
