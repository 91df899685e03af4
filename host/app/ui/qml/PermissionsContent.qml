import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// The two permission rows and, when a desktop that keeps grants still refuses a copy asked on an
// earlier launch, the repair block by the repair's progress. With `showsManagement` granted rows
// offer "Manage" where a settings page governs them; on X11 and GNOME nothing does.
Column {
    id: content
    required property HostModel host
    property bool showsManagement: false
    property TambColors colors: TambTheme.current
    readonly property string title: permissions.title
    readonly property string subtitle: permissions.subtitle
    readonly property bool bothAllowed: permissions.bothAllowed

    spacing: 10

    PermissionsModel {
        id: permissions
        host: content.host
    }

    PermissionRow {
        objectName: "screenRow"
        width: content.width
        icon: "rectangle.dashed.badge.record"
        title: "Screen & system audio"
        detail: "To show this computer's screen and play its sound on your devices."
        allowed: permissions.screenAllowed
        available: permissions.screenAvailable
        stateLabel: permissions.screenState
        showsAllow: !permissions.repair && permissions.screenAvailable
        showsManage: content.showsManagement && permissions.keepsGrants
        colors: content.colors
        onAction: permissions.screenAction()
    }
    Rectangle {
        width: content.width
        height: TambTheme.hairline
        color: content.colors.fillHairline
        Accessible.ignored: true
    }
    PermissionRow {
        objectName: "controlRow"
        width: content.width
        icon: "hand.point.up.left.fill"
        title: "Input control"
        detail: "To use this computer's pointer and keyboard from your devices."
        allowed: permissions.accessibilityAllowed
        available: permissions.controlAvailable
        stateLabel: permissions.controlState
        showsAllow: !permissions.repair && permissions.controlAvailable
        showsManage: content.showsManagement && permissions.keepsGrants
        colors: content.colors
        onAction: permissions.controlAction()
    }

    // The repair block.
    TambPill {
        objectName: "fixAccessButton"
        visible: permissions.repairKind === "fixButton"
        text: "Fix access"
        kind: "primary"
        compact: true
        colors: content.colors
        onClicked: permissions.fixAccess()
    }
    TambStatus {
        objectName: "repairWorking"
        visible: permissions.repairKind === "working"
        width: implicitWidth
        kind: "working"
        label: permissions.repairText
        pixelSize: TambType.caption
        colors: content.colors
    }
    TambNote {
        objectName: "repairNote"
        visible: permissions.repairKind === "askedAgain" || permissions.repairKind === "failed"
        width: content.width
        tone: permissions.repairKind === "failed" ? "attention" : "info"
        text: permissions.repairText
        colors: content.colors
    }
    Row {
        visible: permissions.repairKind === "askedAgain" || permissions.repairKind === "failed"
        spacing: 8
        TambPill {
            objectName: "reopenButton"
            text: "Reopen Tamberlyn Host"
            kind: permissions.reopenPrimary ? "primary" : "secondary"
            compact: true
            colors: content.colors
            onClicked: permissions.reopen()
        }
        TambPill {
            objectName: "tryAgainButton"
            visible: permissions.repairKind === "askedAgain"
            text: "Try again"
            kind: "secondary"
            compact: true
            colors: content.colors
            onClicked: permissions.fixAccess()
        }
    }
}
