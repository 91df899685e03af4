import QtQuick
import Tamberlyn.Design

// The onboarding's first page: what the app does, and "Continue".
HostOnboardingPage {
    id: welcome
    signal continueRequested()

    hero: Component {
        TamberlynMark { size: 96 }
    }
    title: "This computer, wherever you are"
    message: "Tamberlyn Host lets your iPhone, iPad or a Mac reach this computer."
    rows: [
        { symbol: "ipad.and.iphone", title: "Use this computer from your devices",
          detail: "See its screen and work on it from an iPhone, iPad or a Mac." },
        { symbol: "video", title: "Your device in meetings here",
          detail: "Its camera and microphone work in Meet, Zoom and Teams on this computer." },
        { symbol: "doc.on.doc", title: "Move things across",
          detail: "Copy, paste and send files both ways." }
    ]
    buttons: Component {
        TambPill {
            objectName: "continueButton"
            width: parent ? parent.width : implicitWidth
            text: "Continue"
            kind: "primary"
            wide: true
            colors: welcome.colors
            onClicked: welcome.continueRequested()
        }
    }
}
