import QtQuick
import QtQuick.Templates as T
import Tamberlyn.Design

// A tool tip in the window's scheme: strong glass on the scheme's surface, primary ink, after
// the usual 600 ms. Declare it inside the control it explains, visible while that is hovered.
T.ToolTip {
    id: tip
    property TambColors colors: TambTheme.current

    delay: 600
    x: parent ? (parent.width - implicitWidth) / 2 : 0
    y: -implicitHeight - 6
    margins: 6
    padding: 6
    leftPadding: 9
    rightPadding: 9
    implicitWidth: Math.min(360, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutsideParent
                 | T.Popup.CloseOnReleaseOutsideParent

    contentItem: Text {
        text: tip.text
        font.family: TambType.family
        font.pixelSize: TambType.callout
        color: tip.colors.ink
        wrapMode: Text.Wrap
    }
    background: Rectangle {
        radius: 6
        color: tip.colors.surface
        border.width: 1
        border.color: tip.colors.fillHairline
    }
}
