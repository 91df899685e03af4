import QtQuick
import Tamberlyn.Design
import QtQuick.Templates as T

// The capsule text button: kind "primary", "secondary", "destructive" or "danger"; compact wins
// over wide; disabled pills draw at 40 % and take no presses.
T.Button {
    id: pill
    property string kind: "secondary"
    property bool compact: false
    property bool wide: false
    property bool usesMaterial: true
    // A secondary pill on an opaque light panel (the pairing panel), where glass on white would
    // vanish: drawn as a well with a visible edge instead.
    property bool outlined: false
    property TambColors colors: TambTheme.current

    function faded(c, factor) {
        return Qt.rgba(c.r, c.g, c.b, c.a * factor)
    }

    readonly property color fillColor: {
        switch (kind) {
        case "primary":
            return faded(colors.ink, down ? 0.8 : 1.0)
        case "destructive":
            return faded(colors.fillBad, down ? 1.0 : 0.8)
        case "danger":
            return Qt.rgba(0xD7 / 255, 0, 0x15 / 255, down ? 0.8 : 1.0)
        default:
            if (outlined)
                return down ? colors.fillDashed : colors.fillWell
            return faded(colors.fillGlass, down ? 1.0 : 0.8)
        }
    }
    readonly property color labelColor: {
        switch (kind) {
        case "primary":
            return colors.inkInverse
        case "destructive":
            return colors.badText
        case "danger":
            return "white"
        default:
            return colors.ink
        }
    }

    focusPolicy: Qt.StrongFocus
    leftPadding: compact ? 14 : 16
    rightPadding: compact ? 14 : 16
    topPadding: 0
    bottomPadding: 0
    implicitHeight: compact ? TambTheme.pillHeightCompact
                            : (wide ? TambTheme.pillHeightWide : TambTheme.pillHeight)
    implicitWidth: wide && !compact ? 260 : implicitContentWidth + leftPadding + rightPadding
    opacity: enabled ? 1.0 : 0.4
    scale: down ? 0.97 : 1.0

    Behavior on scale {
        NumberAnimation {
            duration: TambMotion.duration(0.15)
            easing.type: TambMotion.easing(0.85)
            easing.overshoot: TambMotion.overshoot(0.85)
        }
    }

    Accessible.role: Accessible.Button
    Accessible.name: text
    // A screen reader's press is a click.
    Accessible.onPressAction: if (enabled && visible) clicked()

    contentItem: Text {
        text: pill.text
        font.family: TambType.family
        font.pixelSize: 14
        font.weight: Font.DemiBold
        color: pill.labelColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        objectName: "pillFill"
        radius: height / 2
        color: pill.fillColor
        border.width: pill.kind === "secondary" || pill.kind === "destructive" ? 1 : 0
        border.color: pill.kind === "destructive" ? pill.faded(pill.colors.bad, 0.45)
                      : pill.outlined ? pill.colors.fillDashed : pill.colors.fillGlassEdge

        TambFocusRing {
            objectName: "focusRing"
            target: pill
            colors: pill.colors
        }
    }
}
