import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// The maker's credit on the About page: a link to the maker's site where the build names one,
// darker and underlined while the pointer is over it; plain text otherwise.
Item {
    id: credit
    readonly property bool isLink: CardRules.creditIsLink
    readonly property bool hovering: isLink && hover.hovered
    property TambColors colors: TambTheme.current
    readonly property color tone: hovering ? colors.inkSecondary : colors.inkTertiary

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight
    activeFocusOnTab: isLink

    Accessible.role: isLink ? Accessible.Link : Accessible.StaticText
    Accessible.name: CardRules.creditLine
    Accessible.description: CardRules.creditDomain
    Accessible.onPressAction: CardRules.openCredit()
    Keys.onSpacePressed: CardRules.openCredit()

    Column {
        id: column
        spacing: 4
        Text {
            objectName: "creditLine"
            text: CardRules.creditLine
            font.family: TambType.family
            font.pixelSize: TambType.callout
            font.weight: Font.Medium
            font.underline: credit.hovering
            color: credit.tone
            Accessible.ignored: true
        }
        Text {
            objectName: "rightsLine"
            // The year of the local calendar, read each time the credit is made.
            text: CardRules.rightsLine(new Date().getFullYear())
            font.family: TambType.family
            font.pixelSize: TambType.caption
            font.underline: credit.hovering
            color: credit.tone
            Accessible.ignored: true
        }
    }
    HoverHandler {
        id: hover
        enabled: credit.isLink
        cursorShape: Qt.PointingHandCursor
    }
    TapHandler {
        enabled: credit.isLink
        onTapped: CardRules.openCredit()
    }
    // The tooltip: the maker's domain, after a moment over the credit.
    Rectangle {
        id: tip
        objectName: "creditTooltip"
        visible: false
        y: credit.height + 4
        width: tipText.implicitWidth + 12
        height: tipText.implicitHeight + 6
        radius: 4
        color: credit.colors.surface
        border.width: 1
        border.color: credit.colors.fillGlassEdge
        Text {
            id: tipText
            anchors.centerIn: parent
            text: CardRules.creditDomain
            font.family: TambType.family
            font.pixelSize: TambType.caption
            color: credit.colors.ink
        }
        Timer {
            interval: 700
            running: credit.hovering
            onTriggered: tip.visible = true
        }
        Connections {
            target: credit
            function onHoveringChanged() {
                if (!credit.hovering)
                    tip.visible = false
            }
        }
    }
    TambFocusRing {
        target: credit
        colors: credit.colors
        radius: 6
        visible: credit.activeFocus
    }
}
