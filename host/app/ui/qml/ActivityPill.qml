import QtQuick
import Tamberlyn.Design

// A pill whose label leads with a symbol, as the Activity actions show them.
TambPill {
    id: pill
    property string symbol

    contentItem: Row {
        spacing: 6
        TambSymbol {
            anchors.verticalCenter: parent.verticalCenter
            name: pill.symbol
            size: 15
            color: pill.labelColor
            visible: pill.symbol !== ""
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: pill.text
            font.family: TambType.family
            font.pixelSize: 14
            font.weight: Font.DemiBold
            color: pill.labelColor
        }
    }
}
