import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// The last page: what is set and what was skipped, read from the host as it is now, and the
// finish button (pairing first when no device is paired yet).
HostOnboardingPage {
    id: summaryPage
    required property OnboardingModel flow
    signal finished()

    readonly property var info: summaryPage.flow.revision >= 0 ? summaryPage.flow.summary()
                                                                 : ({})

    hero: Component {
        TamberlynMark { size: 92 }
    }
    title: info.title
    message: info.message
    statuses: info.lines
    buttons: Component {
        TambPill {
            objectName: "finishButton"
            width: parent ? parent.width : implicitWidth
            text: summaryPage.info.finishButton
            kind: "primary"
            wide: true
            colors: summaryPage.colors
            onClicked: summaryPage.finished()
        }
    }
}
