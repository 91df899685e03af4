import QtQuick
import QtTest
import Tamberlyn.Design

// The splash and its launch wrapper: one finish however the splash ends, none when the window
// shows no splash. The timeline runs on the test's clock (Reduce Motion is on in these tests: it
// ends at 0.9 s); only the launch's fade runs on Qt's.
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

        function initTestCase() { testClock.take() }
        function cleanupTestCase() { testClock.release() }
        function init() {
            root.splashFinishes = 0
            root.launchFinishes = 0
        }

        function test_windowClosedMidPlayFinishesOnce() {
            var launch = countedLaunchComponent.createObject(root)
            testClock.advance(100)
            compare(root.launchFinishes, 0)
            launch.destroy()
            tryCompare(root, "launchFinishes", 1)
            // The rest of the timeline's time passes without a second finish.
            testClock.advance(2000)
            compare(root.launchFinishes, 1)
        }

        function test_splashIsOneElementNamedByItsTitle() {
            var splash = createTemporaryObject(splashComponent, root)
            compare(splash.Accessible.name, "Tamberlyn Host")
            compare(splash.Accessible.role, Accessible.StaticText)
        }

        function test_destroyedMidPlayFinishesOnce() {
            var splash = splashComponent.createObject(root)
            testClock.advance(100)
            compare(root.splashFinishes, 0)
            splash.destroy()
            tryCompare(root, "splashFinishes", 1)
            testClock.advance(2000)
            compare(root.splashFinishes, 1)
        }

        function test_playsToTheEndOnce() {
            createTemporaryObject(splashComponent, root)
            testClock.advance(890)
            compare(root.splashFinishes, 0)
            testClock.advance(20)
            compare(root.splashFinishes, 1)
            testClock.advance(2000)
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
            testClock.advance(890)
            compare(finished.count, 0)
            testClock.advance(20)
            compare(finished.count, 1)
            compare(launch.showing, false)
            compare(content.visible, true)
            tryCompare(launch, "splashPresent", false)
            testClock.advance(2000)
            compare(finished.count, 1)
        }

        function test_noSplashNoFinish() {
            var launch = createTemporaryObject(launchComponent, root, { showsSplash: false })
            var finished = createTemporaryObject(spyComponent, root,
                                                 { target: launch, signalName: "finished" })
            compare(launch.showing, false)
            compare(launch.splashPresent, false)
            compare(findChild(launch, "content").visible, true)
            testClock.advance(2000)
            compare(finished.count, 0)
        }
    }
}
