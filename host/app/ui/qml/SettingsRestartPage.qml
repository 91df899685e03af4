import QtQuick
import QtQuick.Controls.Basic
import Tamberlyn.Design
import Tamberlyn.Host

// The Restart & Login page: whether paired devices may restart this computer, and login-window
// access, the separately installed system component, with its state, its last result and the
// buttons that set it up, update it and turn it off. The host does the work.
Column {
    id: page
    property HostModel host: null
    property NavigationModel nav: null
    property SettingsModel settings: null
    readonly property alias model: restart
    readonly property TambColors colors: TambTheme.current

    width: parent ? parent.width : implicitWidth
    spacing: 24

    RestartLoginModel {
        id: restart
        objectName: "restartLoginModel"
        host: page.host
    }

    SettingsGroup {
        title: "Restart"

        SettingsRow {
            objectName: "restartRow"
            icon: "arrow.clockwise"
            title: "Allow restart from your devices"
            detail: restart.restartDetail
            dimmed: !restart.allowRestart
            SettingsToggle {
                objectName: "restartToggle"
                accessibleName: "Allow restart from your devices"
                isOn: restart.allowRestart
                onSwitched: on => restart.allowRestart = on
            }
        }
        TambNote {
            objectName: "restartProblem"
            visible: restart.restartProblem !== ""
            width: parent ? parent.width : 0
            height: visible ? implicitHeight : 0
            tone: "attention"
            text: restart.restartProblem
        }
    }

    SettingsGroup {
        title: "Login window"

        SettingsRow {
            objectName: "loginAccessRow"
            icon: "person.badge.key"
            title: "Login window access"
            detail: restart.loginAccessDetail
            dimmed: restart.loginAccessDimmed

            TambStatus {
                objectName: "loginAccessStatus"
                visible: restart.trailing !== "setUp"
                anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                kind: restart.trailing === "installed" ? "off" : "attention"
                label: restart.trailing === "needsCompatibleHost" ? "Needs a compatible Host"
                     : restart.trailing === "needsAttention" ? "Needs attention"
                     : "Installed"
                pixelSize: TambType.caption
            }
            TambPill {
                objectName: "setUpButton"
                visible: restart.trailing === "setUp"
                enabled: !restart.busy
                anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                kind: "primary"
                compact: true
                text: "Set up…"
                onClicked: restart.setUp()
            }
        }

        // The message line: a good note after a set-up, else the failure as the page words it,
        // with the text as received on hover.
        TambNote {
            objectName: "loginAccessGood"
            visible: restart.messageKind === "good"
            width: parent ? parent.width : 0
            height: visible ? implicitHeight : 0
            tone: "good"
            text: restart.messageText
        }
        Item {
            id: problem
            objectName: "loginAccessProblem"
            visible: restart.messageKind === "problem"
            width: parent ? parent.width : 0
            height: visible ? problemText.implicitHeight : 0
            Accessible.role: Accessible.StaticText
            Accessible.name: restart.messageText
            Accessible.description: restart.messageHelp

            Text {
                id: problemSymbol
                x: 32
                anchors.baseline: problemText.baseline
                text: TambSymbols.glyph("exclamationmark.circle.fill")
                font.family: TambType.symbolFamily
                font.pixelSize: TambType.caption + 1
                color: page.colors.attentionText
                Accessible.ignored: true
            }
            Text {
                id: problemText
                objectName: "loginAccessProblemText"
                x: problemSymbol.x + problemSymbol.implicitWidth + 6
                width: Math.max(0, parent.width - x)
                text: restart.messageText
                font.family: TambType.family
                font.pixelSize: TambType.caption + 1
                color: page.colors.attentionText
                wrapMode: Text.Wrap
                Accessible.ignored: true
            }
            HoverHandler {
                id: problemHover
            }
            ToolTip {
                objectName: "loginAccessProblemHelp"
                visible: problemHover.hovered && restart.messageHelp !== ""
                text: restart.messageHelp
                delay: 600
            }
        }

        Row {
            objectName: "loginAccessButtons"
            visible: restart.showsButtons
            enabled: !restart.busy
            x: 32
            spacing: 8
            TambPill {
                objectName: "updateButton"
                visible: restart.showsUpdate
                kind: "primary"
                compact: true
                text: "Update…"
                onClicked: restart.setUp()
            }
            TambPill {
                objectName: "turnOffButton"
                kind: "secondary"
                compact: true
                text: "Turn off…"
                onClicked: restart.turnOff()
            }
        }
    }
}
