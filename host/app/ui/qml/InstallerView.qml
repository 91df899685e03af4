import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// The installer window's content: the mark, the title, how to install (or that a newer copy is
// there), the two buttons, the issue of a failed open, and Quit.
Item {
    id: view

    // Carries the window's key router, so Return presses the focused control here as well.
    ShortcutScope {}
    required property InstallerModel installer
    readonly property TambColors colors: TambTheme.current

    implicitWidth: 620
    implicitHeight: 480

    TambWallpaper {
        anchors.fill: parent
    }

    Column {
        id: stack
        anchors.centerIn: parent
        width: Math.min(parent.width - 80, 540)
        spacing: 22

        TamberlynMark {
            size: 88
            anchors.horizontalCenter: parent.horizontalCenter
        }
        Text {
            objectName: "installerTitle"
            anchors.horizontalCenter: parent.horizontalCenter
            text: view.installer.title
            font.family: TambType.family
            font.pixelSize: 30
            font.bold: true
            color: view.colors.ink
        }
        Text {
            objectName: "installerInstructions"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, 440, stack.width)
            text: view.installer.instructions
            font.family: TambType.family
            font.pixelSize: 16
            color: view.colors.inkSecondary
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            lineHeight: 1.15
        }
        TambPill {
            objectName: "installerPrimary"
            anchors.horizontalCenter: parent.horizontalCenter
            kind: "primary"
            text: view.installer.primaryTitle
            onClicked: view.installer.openInstalledCopy()
        }
        TambPill {
            objectName: "installerReveal"
            anchors.horizontalCenter: parent.horizontalCenter
            kind: "secondary"
            text: "Show the app in Files"
            onClicked: view.installer.showApp()
        }
        TambNote {
            objectName: "installerIssue"
            visible: view.installer.issue !== ""
            width: parent.width
            tone: "attention"
            text: view.installer.issue
        }
        TambLink {
            objectName: "installerQuit"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Quit"
            pixelSize: TambType.body
            color: view.colors.ink
            pressedColor: view.colors.inkSecondary
            colors: view.colors
            Accessible.role: Accessible.Button
            onClicked: view.installer.quit()
        }
    }
}
