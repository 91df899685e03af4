import QtQuick
import Tamberlyn.Design

// The glass card drawn behind content: place it first, filling the padded content's bounds.
// The ultra-thin material beneath the fill draws nothing here (Qt Quick cannot blur what lies
// behind a window); `usesMaterial` stays so the menu panel's flat look is the same code path.
Item {
    id: glass
    property real radius: TambTheme.radiusCard
    property bool strong: false
    property bool elevated: true
    property bool usesMaterial: true
    property TambColors colors: TambTheme.current

    readonly property bool darkScheme: colors.dark

    // The second, outer shadow: a light scheme's wide soft one.
    TambShadow {
        anchors.fill: parent
        anchors.margins: -spread
        cornerRadius: glass.radius
        blur: 8
        offsetY: 3
        color: Qt.rgba(0, 0, 0, glass.elevated && !glass.darkScheme ? 0.06 : 0)
    }
    // The first shadow: the close one in light, the single deep one in dark.
    TambShadow {
        anchors.fill: parent
        anchors.margins: -spread
        cornerRadius: glass.radius
        blur: glass.darkScheme ? 10 : 1.5
        offsetY: glass.darkScheme ? 4 : 1
        color: Qt.rgba(0, 0, 0, glass.elevated ? (glass.darkScheme ? 0.22 : 0.05) : 0)
    }
    Rectangle {
        objectName: "glassFill"
        anchors.fill: parent
        radius: glass.radius
        color: glass.strong ? glass.colors.fillGlassStrong : glass.colors.fillGlass
        border.width: 1
        border.color: glass.colors.fillGlassEdge
    }
    Rectangle {
        anchors.fill: parent
        radius: glass.radius
        color: "transparent"
        border.width: 0.5
        border.color: glass.colors.fillGlassShade
    }
}
