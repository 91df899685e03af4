import QtQuick
import QtTest
import Tamberlyn.Design

// The splash and its launch wrapper on Qt's clock: one finish however the splash ends, none
// when the window shows no splash. (Reduce Motion is on in these tests: the timeline is 0.9 s.)
Item {
    id: root
    width: 600
    height: 400
    property int splashFinishes: 0
    property int launchFinishes: 0

    Component {
        id: splashComponent
        TambSplash { title: "Tamberlyn Host"; onFinished: root.splashFinishes++ }
    }
    Component {
        id: launchComponent
        TambLaunch {
            anchors.fill: parent
            title: "Tamberlyn Host"
            Rectangle { objectName: "content"; anchors.fill: parent; color: "white" }
        }
    }
    Component {
        id: countedLaunchComponent
        TambLaunch { anchors.fill: parent; title: "Tamberlyn Host"; onFinished: root.launchFinishes++ }
    }
    Component { id: spyComponent; SignalSpy {} }

    TestCase {
        name: "SplashLaunch"
        when: windowShown

        function init() {
            root.splashFinishes = 0
            root.launchFinishes = 0
        }

        function test_windowClosedMidPlayFinishesOnce() {
            var launch = countedLaunchComponent.createObject(root)
            wait(100)
            launch.destroy()
            tryCompare(root, "launchFinishes", 1)
            wait(1200)
            compare(root.launchFinishes, 1)
        }

        function test_splashIsOneElementNamedByItsTitle() {
            var splash = createTemporaryObject(splashComponent, root)
            compare(splash.Accessible.name, "Tamberlyn Host")
            compare(splash.Accessible.role, Accessible.StaticText)
        }

        function test_destroyedMidPlayFinishesOnce() {
            var splash = splashComponent.createObject(root)
            wait(100)
            compare(root.splashFinishes, 0)
            splash.destroy()
            tryCompare(root, "splashFinishes", 1)
            wait(1200)
            compare(root.splashFinishes, 1)
        }

        function test_playsToTheEndOnce() {
            var splash = createTemporaryObject(splashComponent, root)
            tryCompare(root, "splashFinishes", 1, 3000)
            wait(300)
            compare(root.splashFinishes, 1)
        }

        function test_launchRemovesTheSplashAndCallsFinished() {
            var launch = createTemporaryObject(launchComponent, root, { showsSplash: true })
            var finished = createTemporaryObject(spyComponent, root,
                                                 { target: launch, signalName: "finished" })
            compare(launch.showing, true)
            // Made, but not drawn under the splash: the first frame is the splash alone.
            var content = findChild(launch, "content")
            verify(content)
            compare(content.visible, false)
            tryCompare(finished, "count", 1, 3000)
            compare(launch.showing, false)
            compare(content.visible, true)
            tryCompare(launch, "splashPresent", false, 2000)
            wait(200)
            compare(finished.count, 1)
        }

        function test_noSplashNoFinish() {
            var launch = createTemporaryObject(launchComponent, root, { showsSplash: false })
            var finished = createTemporaryObject(spyComponent, root,
                                                 { target: launch, signalName: "finished" })
            compare(launch.showing, false)
            compare(launch.splashPresent, false)
            compare(findChild(launch, "content").visible, true)
            wait(1500)
            compare(finished.count, 0)
        }
    }
}
