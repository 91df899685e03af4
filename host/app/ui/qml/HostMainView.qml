import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// The main window's content: the wallpaper, one page (the onboarding until it is finished, then
// the dashboard or the settings), the launch splash once per process, and the tour over it all.
Item {
    id: view
    required property HostModel host
    required property NavigationModel nav
    // Whether the window shows this view; leaving the screen ends any tour.
    property bool shown: true
    // The app's windows (the session card opens the camera window); absent in previews.
    property WindowManager shell: null

    readonly property bool onboarding: !host.hasSeenOnboarding
    // Page changes are instant under Reduce Motion and while a tour step shows.
    readonly property bool pageInstant: TambMotion.reduceMotion || nav.tourStep >= 0
    readonly property int springMs: TambMotion.duration(0.38)
    readonly property string shownPage: onboarding ? "onboarding" : nav.page

    function finishOnboarding() {
        host.hasSeenOnboarding = true
        nav.page = "dashboard"
    }

    implicitWidth: 980
    implicitHeight: 700

    onShownChanged: {
        host.windowShown(shown)
        if (shown) {
            host.refreshPermissions()
            host.refreshComponentStatus()
        } else {
            nav.tourStep = -1
            nav.syncTour()
        }
    }
    Component.onCompleted: {
        if (shown) {
            host.windowShown(true)
            host.refreshPermissions()
            host.refreshComponentStatus()
        }
    }
    Component.onDestruction: if (shown && host) host.windowShown(false)
    Connections {
        target: view.nav
        function onTourChanged() { view.nav.syncTour() }
    }

    Item {
        id: content
        objectName: "pageContent"
        parent: launch
        anchors.fill: parent

        TambWallpaper {}

        // --- The first-run onboarding: a new showing (welcome, nothing asked) each time it
        // appears; the finish button hands over to the dashboard.
        PageSlot {
            id: onboardingSlot
            objectName: "onboardingPage"
            current: view.shownPage === "onboarding"
            hiddenScale: 0.985
            instant: TambMotion.reduceMotion
            duration: view.springMs
            Loader {
                id: onboardingLoader
                anchors.fill: parent
                active: view.onboarding || onboardingSlot.visible
                focus: true
                sourceComponent: Component {
                    HostOnboarding {
                        objectName: "onboarding"
                        host: view.host
                        focus: true
                        onDone: view.finishOnboarding()
                    }
                }
                onLoaded: if (view.onboarding) item.forceActiveFocus()
            }
        }
        PageSlot {
            objectName: "dashboardPage"
            current: view.shownPage === "dashboard"
            hiddenScale: 0.985
            instant: view.pageInstant
            duration: view.springMs
            Dashboard {
                anchors.fill: parent
                focus: true
                host: view.host
                nav: view.nav
                shell: view.shell
            }
        }
        PageSlot {
            objectName: "settingsPage"
            current: view.shownPage === "settings"
            hiddenScale: 1.015
            instant: view.pageInstant
            duration: view.springMs
            SettingsView {
                anchors.fill: parent
                focus: true
                host: view.host
                nav: view.nav
                shown: view.shownPage === "settings" && view.shown
            }
        }
    }

    // The tour over everything; the view learns of each step the overlay moves to through the
    // navigation, which brings the step's page along. The page content above sits in the splash's
    // wrapper, which sits in the tour's: the tour disables all of it while a step shows.
    TambGuidedTour {
        id: tour
        objectName: "tour"
        anchors.fill: parent
        steps: view.nav.tourSteps
        stepCount: view.nav.tourStepCount
        onIndexChanged: view.nav.tourStep = index

        // The splash once per process over the page, unless "debugNoSplash" is set.
        TambLaunch {
            id: launch
            objectName: "launch"
            anchors.fill: parent
            title: "Tamberlyn Host"
            showsSplash: view.host.showsSplash
            onFinished: view.host.splashFinished()
        }
    }
    // Escape leaves the settings for the dashboard; the tour, a sheet or an inline confirmation
    // that shows answers it first.
    ShortcutScope {
        objectName: "settingsEscape"
        active: view.shownPage === "settings"
        onEscapePressed: view.nav.page = "dashboard"
    }
    // Both ways: the navigation's step drives the overlay; its Next, Back and Close write it back.
    Binding {
        target: tour
        property: "index"
        value: view.nav.tourStep
    }
}
