import QtQuick

// The gallery with the guided tour open on its second step, whose control is the pairing pill.
Loader {
    width: 1200
    height: 800
    source: Qt.resolvedUrl("../gallery.qml")
    onLoaded: item.tourIndex = 1
}
