import QtQuick
import Tamberlyn.Design

// One status line: a coloured marker, an en space and the label, or for "working" a small
// spinner and the label. Reads as its label alone.
Item {
    id: status
    property string kind: "good"
    property string label
    property real pixelSize: TambType.body
    property TambColors colors: TambTheme.current

    readonly property bool working: kind === "working"
    readonly property var marker: ({
        "good": { "symbol": "circle.fill", "size": 9, "lift": 1.5, "color": colors.good },
        "attention": { "symbol": "exclamationmark.circle.fill", "size": 12, "lift": 0,
                       "color": colors.attentionStatus },
        "bad": { "symbol": "xmark.circle.fill", "size": 12, "lift": 0, "color": colors.bad },
        "off": { "symbol": "circle", "size": 9, "lift": 1.5, "color": colors.inkTertiary }
    })[kind] || null

    implicitWidth: (working ? spinner.width + 8 : markerText.implicitWidth) + labelText.implicitWidth
    implicitHeight: Math.max(labelText.implicitHeight, working ? spinner.height : 0)

    Accessible.role: Accessible.StaticText
    Accessible.name: label

    // A small indeterminate spinner: eight dots fading round a circle.
    Item {
        id: spinner
        objectName: "spinner"
        visible: status.working
        width: 16
        height: 16
        anchors.verticalCenter: labelText.verticalCenter
        Accessible.ignored: true

        Repeater {
            model: 8
            delegate: Rectangle {
                required property int index
                width: 3
                height: 3
                radius: 1.5
                color: status.colors.inkSecondary
                opacity: 0.2 + 0.8 * index / 7
                x: 8 + 6 * Math.cos(index * Math.PI / 4) - 1.5
                y: 8 + 6 * Math.sin(index * Math.PI / 4) - 1.5
            }
        }
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
            // Still under Reduce Motion: the dots' fade alone still says work goes on.
            running: spinner.visible && !TambMotion.reduceMotion
        }
    }
    Text {
        id: markerText
        objectName: "marker"
        visible: !status.working && status.marker !== null
        text: status.marker ? TambSymbols.glyph(status.marker.symbol) : ""
        font.family: TambType.symbolFamily
        font.pixelSize: status.marker ? status.marker.size : 9
        color: status.marker ? status.marker.color : "transparent"
        // Small dots sit 1.5 above the baseline, centred on the label's lower-case letters.
        anchors.baseline: labelText.baseline
        anchors.baselineOffset: status.marker ? -status.marker.lift : 0
        Accessible.ignored: true
    }
    Text {
        id: labelText
        x: status.working ? spinner.width + 8 : markerText.implicitWidth
        width: Math.max(0, status.width - x)
        text: (status.working ? "" : "\u2002") + status.label
        font.family: TambType.family
        font.pixelSize: status.pixelSize
        color: status.colors.inkSecondary
        wrapMode: Text.Wrap
        Accessible.ignored: true
    }
}
