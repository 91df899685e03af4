import QtQuick
import Tamberlyn.Design

// Pins its content to the top-trailing corner of its parent, 16 in from the top and the side.
Item {
    default property alias content: holder.data

    anchors.top: parent ? parent.top : undefined
    anchors.right: parent ? parent.right : undefined
    anchors.topMargin: 16
    anchors.rightMargin: 16
    width: holder.childrenRect.width
    height: holder.childrenRect.height

    Item {
        id: holder
        anchors.fill: parent
    }
}
