import QtQuick
import Tamberlyn.Design

// Attaches the guided tour to a screen: wrap the screen's content in it. `steps` is a list of
// {id, title, detail, symbol}; `index` is the current step, -1 while the tour is closed (the host
// binds it both ways and learns of every change through `indexChanged`); `stepCount` is the
// host's count. While the tour is open the content is disabled and hidden from screen readers,
// and the overlay dims everything but the step's control, marked with `TambTour.anchor`.
Item {
    id: tour
    property var steps: []
    property int index: -1
    property int stepCount: steps.length
    property TambColors colors: TambTheme.current
    default property alias content: holder.data

    readonly property bool open: index >= 0
    readonly property bool showing: open && index < steps.length
    readonly property var step: showing ? steps[index] : null

    function close() { index = -1 }
    function next() { index = TambTourRules.advance(stepCount, index) }
    function back() { index = TambTourRules.back(stepCount, index) }

    Item {
        id: holder
        anchors.fill: parent
        enabled: !tour.open
        Accessible.ignored: tour.open
    }

    FocusScope {
        id: overlay
        objectName: "tourOverlay"
        anchors.fill: parent
        z: 100
        visible: tour.showing
        focus: tour.showing

        property real cardHeight: 260
        property real actionsHeight: 76
        readonly property var layout: TambTourRules.layout(width, height, cardHeight,
                                                           actionsHeight, target.found,
                                                           target.rect)

        TambTourTarget {
            id: target
            overlay: overlay
            active: tour.showing
            anchorId: tour.step ? tour.step.id : ""
        }

        // Escape closes the tour and Return is Next or Done, wherever the focus is; nothing
        // behind the tour hears either while it shows.
        ShortcutScope {
            level: ShortcutScope.Tour
            active: tour.showing
            onEscapePressed: tour.close()
            onReturnPressed: tour.next()
        }

        // The title takes focus a turn after each step change, so a screen reader reads it.
        function focusTitle() {
            title.focus = false
            Qt.callLater(() => { if (tour.showing) title.forceActiveFocus() })
        }
        Connections {
            target: tour
            function onIndexChanged() { if (tour.showing) overlay.focusTitle() }
        }
        onVisibleChanged: if (visible) focusTitle()

        TambTourDimmer {
            objectName: "tourDimmer"
            anchors.fill: parent
            hasCutout: overlay.layout.hasHighlight
            cutout: overlay.layout.highlight
            Accessible.ignored: true
        }
        // Every click, wheel turn and hover over the screen, the cut-out included, stops here.
        MouseArea {
            objectName: "tourBlocker"
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            hoverEnabled: true
            preventStealing: true
            onWheel: (wheel) => { wheel.accepted = true }
            Accessible.ignored: true
        }
        Rectangle {
            objectName: "tourRing"
            visible: overlay.layout.hasHighlight
            x: overlay.layout.highlight.x
            y: overlay.layout.highlight.y
            width: overlay.layout.highlight.width
            height: overlay.layout.highlight.height
            radius: 18
            color: "transparent"
            border.width: 2
            border.color: tour.colors.glow
            Accessible.ignored: true
        }

        TambShadow {
            x: card.x - spread
            y: card.y - spread
            width: card.width + 2 * spread
            height: card.height + 2 * spread
            cornerRadius: 22
            blur: 24
            offsetY: 10
            color: Qt.rgba(0, 0, 0, 0.25)
        }
        Rectangle {
            id: card
            objectName: "tourCard"
            width: overlay.layout.cardWidth
            height: body.height + actions.height
            x: overlay.layout.cardCenterX - width / 2
            y: overlay.layout.cardCenterY - height / 2
            radius: 22
            color: tour.colors.surface
            border.width: 1
            border.color: tour.colors.fillGlassEdge
            Accessible.role: Accessible.Grouping
            Accessible.name: tour.step ? tour.step.title : ""

            Flickable {
                id: body
                width: parent.width
                height: overlay.layout.scrollHeight
                clip: true
                contentHeight: column.height
                boundsBehavior: contentHeight > height ? Flickable.DragAndOvershootBounds
                                                       : Flickable.StopAtBounds

                Column {
                    id: column
                    width: body.width
                    padding: 20
                    spacing: 16
                    onHeightChanged: overlay.cardHeight = height

                    Item {
                        width: column.width - 40
                        height: Math.max(40, closeButton.height)
                        TambControlSymbol {
                            id: stepSymbol
                            anchors.verticalCenter: parent.verticalCenter
                            systemImage: tour.step ? tour.step.symbol : ""
                            size: 40
                            symbolState: "active"
                            activeTint: "#6976D9"
                            colors: tour.colors
                        }
                        Text {
                            objectName: "tourStepCount"
                            anchors.left: stepSymbol.right
                            anchors.leftMargin: 12
                            anchors.verticalCenter: parent.verticalCenter
                            // The bundled family's digits are all one width.
                            text: "Step " + (tour.index + 1) + " of " + tour.steps.length
                            font.family: TambType.family
                            font.pixelSize: TambType.subheadline
                            font.weight: Font.Medium
                            color: tour.colors.inkSecondary
                        }
                        TambIconButton {
                            id: closeButton
                            objectName: "tourClose"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            systemImage: "xmark"
                            label: "Close tour"
                            colors: tour.colors
                            onClicked: tour.close()
                        }
                    }
                    Text {
                        id: title
                        objectName: "tourTitle"
                        width: column.width - 40
                        text: tour.step ? tour.step.title : ""
                        wrapMode: Text.WordWrap
                        font.family: TambType.family
                        font.pixelSize: TambType.title2
                        font.bold: true
                        color: tour.colors.ink
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }
                    Text {
                        objectName: "tourDetail"
                        width: column.width - 40
                        text: tour.step ? tour.step.detail : ""
                        wrapMode: Text.WordWrap
                        font.family: TambType.family
                        font.pixelSize: TambType.body
                        color: tour.colors.inkSecondary
                    }
                    Row {
                        objectName: "tourNotShown"
                        visible: !overlay.layout.hasHighlight
                        spacing: 6
                        TambSymbol {
                            anchors.verticalCenter: parent.verticalCenter
                            name: "info.circle"
                            size: TambType.caption
                            color: tour.colors.inkSecondary
                        }
                        Text {
                            width: column.width - 40 - TambType.caption - 6
                            text: "This control isn't shown in the current view."
                            wrapMode: Text.WordWrap
                            font.family: TambType.family
                            font.pixelSize: TambType.caption
                            color: tour.colors.inkSecondary
                        }
                    }
                }
            }

            Item {
                id: actions
                anchors.top: body.bottom
                width: parent.width
                height: 4 + Math.max(leading.height, trailing.height) + 20
                onHeightChanged: overlay.actionsHeight = height
                TambPill {
                    id: leading
                    objectName: "tourBack"
                    x: 20
                    y: 4
                    kind: "secondary"
                    colors: tour.colors
                    text: tour.index < 1 ? "Skip" : "Back"
                    onClicked: tour.index < 1 ? tour.close() : tour.back()
                }
                TambPill {
                    id: trailing
                    objectName: "tourNext"
                    x: parent.width - 20 - width
                    y: 4
                    kind: "primary"
                    colors: tour.colors
                    text: tour.index + 1 < tour.steps.length ? "Next" : "Done"
                    onClicked: tour.next()
                }
            }
        }
    }
}
