import QtQuick
import Tamberlyn.Design

// The mark followed by the product word, `size` being the text size. One element for a screen
// reader, read as the product's name.
Row {
    id: wordmark
    property bool showsMark: true
    property real size: 20
    spacing: showsMark ? 0.18 * size : 0
    Accessible.role: Accessible.StaticText
    Accessible.name: qsTr("Tamberlyn")

    TamberlynMark {
        visible: wordmark.showsMark
        size: 1.5 * wordmark.size
        anchors.verticalCenter: parent.verticalCenter
        Accessible.ignored: true
    }
    Text {
        anchors.verticalCenter: parent.verticalCenter
        text: qsTr("Tamberlyn")
        font.family: TambType.family
        font.pixelSize: wordmark.size
        font.weight: Font.Medium
        font.letterSpacing: -0.03 * wordmark.size
        color: TambTheme.current.ink
        Accessible.ignored: true
    }
}
