// A file that draws but reads a name that does not exist: strict ui-snap must refuse it.
import QtQuick

Rectangle {
  color: "white"
  Text {
    text: noSuchName.title
  }
}
