import QtQuick
import Tamberlyn.Design

// A tinted message box: the tone's symbol on the first line's baseline and the text wrapped
// over as many lines as it needs, across the whole width offered.
Item {
    id: note
    property string tone: "info"
    property string text
    property TambColors colors: TambTheme.current

    readonly property var looks: ({
        "info": { "symbol": "info.circle.fill", "symbolColor": colors.info,
                  "textColor": colors.ink, "fill": colors.fillInfo },
        "attention": { "symbol": "exclamationmark.circle.fill", "symbolColor": colors.attention,
                       "textColor": colors.attentionText, "fill": colors.fillAttention },
        "good": { "symbol": "checkmark.circle.fill", "symbolColor": colors.good,
                  "textColor": colors.goodText, "fill": colors.fillGood },
        "bad": { "symbol": "xmark.octagon.fill", "symbolColor": colors.bad,
                 "textColor": colors.badText, "fill": colors.fillBad }
    })
    readonly property var look: looks[tone] || looks.info

    implicitWidth: 320
    implicitHeight: body.implicitHeight + 20

    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Rectangle {
        objectName: "noteFill"
        anchors.fill: parent
        radius: TambTheme.radiusWell
        color: note.look.fill
    }
    Text {
        id: symbol
        x: 14
        anchors.baseline: body.baseline
        text: TambSymbols.glyph(note.look.symbol)
        font.family: TambType.symbolFamily
        font.pixelSize: TambType.callout
        color: note.look.symbolColor
        Accessible.ignored: true
    }
    Text {
        id: body
        x: symbol.x + symbol.implicitWidth + 8
        y: 10
        width: Math.max(0, note.width - x - 14)
        text: note.text
        font.family: TambType.family
        font.pixelSize: TambType.callout
        color: note.look.textColor
        wrapMode: Text.Wrap
        Accessible.ignored: true
    }
}
