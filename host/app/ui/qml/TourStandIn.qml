import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// Stands in for the design system's guided tour until it arrives: a card with the step's title
// and detail; Back, Next and Done move the step, Escape and Close end the tour.
FocusScope {
    id: tour
    required property NavigationModel nav
    readonly property int step: nav.tourStep
    readonly property var stepData: step >= 0 ? nav.tourSteps[step] : null

    visible: step >= 0
    focus: visible
    Keys.onEscapePressed: nav.tourStep = -1

    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, 0.25)
        MouseArea { anchors.fill: parent }
    }

    TambGlass {
        strong: true
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 40
        width: 460
        height: card.implicitHeight + 40
        Column {
            id: card
            anchors.centerIn: parent
            width: parent.width - 40
            spacing: 8
            Text {
                objectName: "tourTitle"
                text: tour.stepData ? tour.stepData.title : ""
                font.family: TambType.family
                font.pixelSize: TambType.headline
                font.bold: true
                color: TambTheme.current.ink
            }
            Text {
                width: parent.width
                wrapMode: Text.WordWrap
                text: tour.stepData ? tour.stepData.detail : ""
                font.family: TambType.family
                font.pixelSize: TambType.callout
                color: TambTheme.current.inkSecondary
            }
            Row {
                spacing: 10
                TambPill {
                    compact: true
                    text: "Close"
                    onClicked: tour.nav.tourStep = -1
                }
                TambPill {
                    compact: true
                    text: "Back"
                    enabled: tour.step > 0
                    onClicked: tour.nav.tourStep = tour.step - 1
                }
                TambPill {
                    compact: true
                    kind: "primary"
                    text: tour.step + 1 < tour.nav.tourStepCount ? "Next" : "Done"
                    onClicked: tour.nav.tourStep = tour.step + 1 < tour.nav.tourStepCount
                                                   ? tour.step + 1 : -1
                }
            }
        }
    }
}
