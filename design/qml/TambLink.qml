import QtQuick
import QtQuick.Templates as T
import Tamberlyn.Design

// A text that acts as a button ("Need help getting started?", a quiet "Quit"): in the tab chain,
// pressed by a click, Space or Return, underlined while the pointer is over it, with a rounded
// focus ring. `symbol` puts a symbol before the text.
T.AbstractButton {
    id: link
    property color color: colors.info
    property color pressedColor: color
    property real pixelSize: TambType.callout
    property string symbol: ""
    property TambColors colors: TambTheme.current

    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    padding: 4
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding

    Accessible.role: Accessible.Link
    Accessible.name: text
    Accessible.onPressAction: if (enabled && visible) clicked()

    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }

    contentItem: Row {
        spacing: 4
        TambSymbol {
            visible: link.symbol !== ""
            anchors.verticalCenter: parent.verticalCenter
            name: link.symbol
            size: link.pixelSize
            color: label.color
        }
        Text {
            id: label
            anchors.verticalCenter: parent.verticalCenter
            text: link.text
            font.family: TambType.family
            font.pixelSize: link.pixelSize
            font.underline: link.hovered
            color: link.down ? link.pressedColor : link.color
        }
    }
    background: Item {
        TambFocusRing {
            objectName: "focusRing"
            target: link
            colors: link.colors
            controlRadius: 6
        }
    }
}
