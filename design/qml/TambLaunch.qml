import QtQuick
import Tamberlyn.Design

// Lays the splash over its content once: the content is there from the start, the splash plays
// over it (when `showsSplash`), then grows to 1.05 while fading out in 0.45 s, and `finished`
// is called. Without the splash the content shows at once and `finished` never comes.
// While the splash plays the content is made but not drawn: the window's first frame is the
// splash alone (quick to draw), and nothing of the content, a tool tip or a hover, comes first.
Item {
    id: launch
    property string title
    property bool showsSplash: true
    // Starts as `showsSplash`; false once the splash has played.
    property bool showing: showsSplash
    // The splash stays while it fades out after `showing` goes false.
    property bool splashPresent: showsSplash
    default property alias content: holder.data
    signal finished()

    function finishSplash() {
        if (!showing)
            return
        showing = false
        leaving.start()
        launch.finished()
    }

    // It plays at most once, whatever `showsSplash` does later.
    Component.onCompleted: {
        showing = showsSplash
        splashPresent = showsSplash
    }

    FocusScope {
        id: holder
        objectName: "launchContent"
        anchors.fill: parent
        visible: !launch.showing
        focus: true
        // Shown after the splash, the content takes the keys it would have had from the start.
        onVisibleChanged: if (visible) forceActiveFocus()
    }

    Loader {
        id: splashLoader
        objectName: "launchSplash"
        anchors.fill: parent
        z: 1
        active: launch.splashPresent
        sourceComponent: TambSplash {
            title: launch.title
            onFinished: launch.finishSplash()
        }
    }

    ParallelAnimation {
        id: leaving
        onFinished: launch.splashPresent = false
        NumberAnimation {
            target: splashLoader; property: "scale"; to: 1.05
            duration: TambMotion.reduceMotion ? 0 : 450; easing.type: Easing.InOutQuad
        }
        NumberAnimation {
            target: splashLoader; property: "opacity"; to: 0
            duration: TambMotion.reduceMotion ? 0 : 450; easing.type: Easing.InOutQuad
        }
    }
}
