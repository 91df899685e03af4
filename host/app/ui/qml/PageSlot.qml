import QtQuick

// One page of the main view: fades and scales in and out about its centre, at once when asked.
// The shown page holds the keyboard focus, so its keys (scrolling, Tab) answer without a click.
FocusScope {
    id: slot
    property bool current: false
    property real hiddenScale: 0.985
    property bool instant: false
    property int duration: 380

    anchors.fill: parent
    opacity: current ? 1 : 0
    scale: current ? 1 : hiddenScale
    visible: opacity > 0
    enabled: current
    focus: current

    Behavior on opacity {
        enabled: !slot.instant
        NumberAnimation { duration: slot.duration; easing.type: Easing.OutCubic }
    }
    Behavior on scale {
        enabled: !slot.instant
        NumberAnimation { duration: slot.duration; easing.type: Easing.OutCubic }
    }
}
