import QtQuick
import Tamberlyn.Design

// A symbol by its design name, drawn from the bundled icon font. Decorative: its owner carries
// the label.
Text {
    id: symbol
    property string name
    property real size: 14

    text: TambSymbols.glyph(name)
    font.family: TambType.symbolFamily
    font.pixelSize: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    Accessible.ignored: true
}
