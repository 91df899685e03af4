import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// The first-run onboarding: the progress dots, the current step's page (the new one slides in
// from the right while the old one leaves to the left), and "Skip" in the top corner. Return
// presses the page's "Continue", or the finish button on the summary.
FocusScope {
    id: onboarding
    required property HostModel host
    property TambColors colors: TambTheme.current
    signal done()

    readonly property OnboardingModel flow: flowModel

    function defaultAction() {
        if (flowModel.step === "done")
            onboarding.done()
        else
            flowModel.advance()
    }

    OnboardingModel {
        id: flowModel
        host: onboarding.host
        onStepChanged: onboarding.forceActiveFocus()
    }

    // Whatever control has the focus; the tour, when it shows over the page, answers first.
    ShortcutScope {
        objectName: "onboardingReturn"
        onReturnPressed: onboarding.defaultAction()
    }

    OnboardingDots {
        id: dots
        objectName: "progressDots"
        anchors.horizontalCenter: parent.horizontalCenter
        y: 22
        count: flowModel.stepCount
        current: flowModel.stepIndex
        label: flowModel.progressLabel
        colors: onboarding.colors
    }

    Item {
        id: area
        anchors.top: dots.bottom
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right

        Repeater {
            model: flowModel.steps
            delegate: Item {
                id: slot
                required property string modelData
                required property int index
                readonly property bool current: index === flowModel.stepIndex
                readonly property bool setup: modelData !== "intro" && modelData !== "done"
                objectName: "onboardingStep-" + modelData
                width: area.width
                height: area.height
                visible: opacity > 0
                enabled: current

                Component.onCompleted: opacity = current ? 1 : 0
                // A new page comes from the right, the old one leaves to the left.
                onCurrentChanged: {
                    move.stop()
                    slide.from = current ? 40 : 0
                    slide.to = current ? 0 : -40
                    fade.from = current ? 0 : opacity
                    fade.to = current ? 1 : 0
                    move.start()
                }
                ParallelAnimation {
                    id: move
                    NumberAnimation {
                        id: slide
                        target: slot
                        property: "x"
                        duration: TambMotion.duration(0.35)
                        easing.type: TambMotion.easing(1)
                    }
                    NumberAnimation {
                        id: fade
                        target: slot
                        property: "opacity"
                        duration: TambMotion.duration(0.35)
                        easing.type: TambMotion.easing(1)
                    }
                }

                Loader {
                    anchors.fill: parent
                    active: slot.visible && slot.modelData === "intro"
                    sourceComponent: Component {
                        HostWelcomeStep {
                            colors: onboarding.colors
                            onContinueRequested: flowModel.go("screen")
                        }
                    }
                }
                Loader {
                    anchors.fill: parent
                    active: slot.visible && slot.setup
                    sourceComponent: Component {
                        OnboardingSetupPage {
                            flow: flowModel
                            step: slot.modelData
                            colors: onboarding.colors
                            onContinueRequested: flowModel.advance()
                        }
                    }
                }
                Loader {
                    anchors.fill: parent
                    active: slot.visible && slot.modelData === "done"
                    sourceComponent: Component {
                        OnboardingSummaryPage {
                            flow: flowModel
                            colors: onboarding.colors
                            onFinished: onboarding.done()
                        }
                    }
                }
            }
        }
    }

    TambPill {
        objectName: "skipButton"
        anchors.top: parent.top
        anchors.topMargin: 4 + 12
        anchors.right: parent.right
        anchors.rightMargin: 12
        visible: flowModel.step !== "done"
        text: "Skip"
        kind: "secondary"
        compact: true
        colors: onboarding.colors
        onClicked: flowModel.skip()
    }
}
