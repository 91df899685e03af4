// A page loaded through a Loader that throws while it builds: the view still draws, so only the
// warning says the page is broken.
import QtQuick

Rectangle {
  color: "white"
  Loader {
    anchors.fill: parent
    sourceComponent: Component {
      Text {
        text: "page"
        Component.onCompleted: undefinedObject.open()
      }
    }
  }
}
