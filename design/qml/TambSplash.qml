import QtQuick
import Tamberlyn.Design

// The launch splash: on the wallpaper the mark grows out of a violet glow, a bright stroke runs
// once round its outline, the title and the maker's credit rise in under it; `finished` comes once
// when the timeline ends, or when the splash goes before that. One element for a screen reader,
// named by its title.
Item {
    id: splash
    property string title
    property TambColors colors: TambTheme.current
    readonly property real s: 150
    signal finished()

    anchors.fill: parent
    Accessible.role: Accessible.StaticText
    Accessible.name: title

    TambSplashTimeline {
        id: timeline
        // Pictures at a fixed time show the full animation's moment.
        reduceMotion: fixed ? false : TambMotion.reduceMotion
        onFinished: splash.finished()
    }
    Component.onCompleted: timeline.start()
    Component.onDestruction: timeline.stop()

    // Live, each step's change animates as the design's curves say; at a fixed time (pictures)
    // the timeline gives that moment's values directly.
    property real glow: timeline.glow
    property real sweep: timeline.sweep
    property real sweepOpacity: timeline.sweepOpacity
    property real named: timeline.named
    Behavior on glow {
        enabled: !timeline.fixed
        NumberAnimation { duration: timeline.reduceMotion ? 300 : 700; easing.type: Easing.OutQuad }
    }
    Behavior on sweep {
        enabled: !timeline.fixed
        NumberAnimation { duration: 850; easing.type: Easing.InOutQuad }
    }
    Behavior on sweepOpacity {
        enabled: !timeline.fixed
        NumberAnimation { duration: 250; easing.type: Easing.OutQuad }
    }
    Behavior on named {
        enabled: !timeline.fixed
        NumberAnimation {
            duration: timeline.reduceMotion ? 300 : TambMotion.duration(0.6)
            easing.type: timeline.reduceMotion ? Easing.OutQuad : TambMotion.easing(0.88)
        }
    }

    TambWallpaper { Accessible.ignored: true }

    Item {
        id: centre
        anchors.centerIn: parent
        width: splash.s
        height: splash.s
        Accessible.ignored: true

        // The software renderer has no blur: the radial fade alone is the glow.
        TambRadialGlow {
            objectName: "splashGlow"
            anchors.centerIn: parent
            width: 1.7 * splash.s
            height: width
            color: Qt.rgba(splash.colors.glowViolet.r, splash.colors.glowViolet.g,
                           splash.colors.glowViolet.b, splash.colors.dark ? 0.5 : 0.38)
            opacity: splash.glow
            scale: 0.7 + 0.3 * splash.glow
        }
        TamberlynMark {
            objectName: "splashMark"
            anchors.fill: parent
            size: splash.s
            dark: splash.colors.dark
            scale: 1 + 0.03 * splash.glow
        }
        MarkItem {
            objectName: "splashSweep"
            anchors.fill: parent
            stroke: true
            trimFrom: Math.max(0, splash.sweep - 0.22)
            trimTo: Math.min(1, splash.sweep)
            lineWidth: Math.max(splash.s / 40, 2)
            lineColor: Qt.rgba(1, 1, 1, 0.92)
            opacity: splash.sweepOpacity
            visible: opacity > 0
            scale: 1 + 0.03 * splash.glow
        }
    }

    Column {
        objectName: "splashName"
        anchors.horizontalCenter: parent.horizontalCenter
        y: parent.height / 2 + 0.74 * splash.s + 0.06 * splash.s * (1 - splash.named)
        spacing: 6
        opacity: splash.named
        Accessible.ignored: true

        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: splash.title
            font.family: TambType.family
            font.pixelSize: 0.27 * splash.s
            font.bold: true
            font.letterSpacing: 0.3 + (0.05 * splash.s - 0.3) * (1 - splash.named)
            color: splash.colors.ink
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("Made by Vellacourt")
            font.family: TambType.family
            font.pixelSize: Math.max(0.095 * splash.s, 13)
            font.weight: Font.Medium
            color: splash.colors.inkSecondary
        }
    }
}
