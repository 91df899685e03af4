import QtQuick
import Tamberlyn.Design

// Stands in for the first-run welcome until it is built: Continue finishes it.
Item {
    id: page
    signal done()

    Column {
        anchors.centerIn: parent
        spacing: 18
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Welcome to Tamberlyn Host"
            font.family: TambType.family
            font.pixelSize: TambType.title
            font.bold: true
            color: TambTheme.current.ink
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Use this computer from your other devices."
            font.family: TambType.family
            font.pixelSize: TambType.body
            color: TambTheme.current.inkSecondary
        }
        TambPill {
            objectName: "continueButton"
            anchors.horizontalCenter: parent.horizontalCenter
            kind: "primary"
            wide: true
            text: "Continue"
            onClicked: page.done()
        }
    }
}
