import QtQuick
import QtQuick.Templates as T
import Tamberlyn.Design

// A vertical scroll area with a scroll bar that shows whenever the content runs past the edge,
// scrolled from the keyboard too: the arrows by a line, Page Up and Page Down by a page less a
// line, Home and End to either end. Keys reach it when the focused control inside (or the area
// itself) leaves them.
Flickable {
    id: area
    property real lineStep: 40
    property TambColors colors: TambTheme.current
    readonly property bool overflows: contentHeight > height + 1

    contentWidth: width
    boundsBehavior: Flickable.StopAtBounds
    clip: true

    // A scroll from the keys (or a new page's return to the top) ends a smooth one still under
    // way, which would otherwise pull the page back to its own end.
    function scrollTo(y) {
        smoothScroll.stop()
        contentY = clamped(y)
    }
    // Eases the page to `y` in `duration` ms (a reveal).
    function scrollSmoothlyTo(y, duration) {
        smoothScroll.stop()
        smoothScroll.to = clamped(y)
        smoothScroll.duration = duration
        smoothScroll.start()
    }
    function clamped(y) {
        return Math.max(0, Math.min(y, contentHeight - height))
    }
    NumberAnimation {
        id: smoothScroll
        target: area
        property: "contentY"
        easing.type: Easing.OutCubic
    }

    // For keys that reach a neighbour first (a sidebar beside the area): accepts what it used.
    function handleKey(event) {
        if (event.modifiers & ~Qt.KeypadModifier)
            return
        switch (event.key) {
        case Qt.Key_Up: scrollTo(contentY - lineStep); break
        case Qt.Key_Down: scrollTo(contentY + lineStep); break
        case Qt.Key_PageUp: scrollTo(contentY - Math.max(lineStep, height - lineStep)); break
        case Qt.Key_PageDown: scrollTo(contentY + Math.max(lineStep, height - lineStep)); break
        case Qt.Key_Home: scrollTo(0); break
        case Qt.Key_End: scrollTo(contentHeight); break
        default: return
        }
        event.accepted = true
    }
    Keys.onPressed: (event) => handleKey(event)

    T.ScrollBar.vertical: T.ScrollBar {
        id: bar
        objectName: "scrollBar"
        policy: area.overflows ? T.ScrollBar.AlwaysOn : T.ScrollBar.AlwaysOff
        visible: policy !== T.ScrollBar.AlwaysOff
        padding: 3
        implicitWidth: 12
        contentItem: Rectangle {
            implicitWidth: 6
            radius: width / 2
            color: area.colors.inkTertiary
            opacity: bar.pressed ? 0.7 : (bar.hovered ? 0.55 : 0.4)
        }
    }
}
