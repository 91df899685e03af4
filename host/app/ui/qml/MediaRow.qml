import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// One incoming medium of the session: "Live" while its last piece is younger than the live
// window, else "No signal" when the device says it sends it, else "Off". It does not refresh by
// itself: its owner moves `now` (the session card does each second).
StatusLine {
    id: row
    property bool wanted: false
    // The time the last piece arrived (a Date), or null.
    property var lastData: null
    property var now: new Date()

    readonly property var line: CardRules.mediaLine(wanted, !!lastData,
                                                    lastData ? now - lastData : 0)
    kind: line.kind
    value: line.value
}
