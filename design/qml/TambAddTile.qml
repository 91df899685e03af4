import QtQuick
import Tamberlyn.Design
import QtQuick.Shapes

// A dashed tile with a plus, a title and a subtitle: the face of an add-an-item cell. No action
// of its own; read as title and subtitle together.
Column {
    id: addTile
    property string title
    property string subtitle
    property TambColors colors: TambTheme.current

    spacing: 10
    Accessible.role: Accessible.StaticText
    Accessible.name: title + ", " + subtitle

    Item {
        anchors.horizontalCenter: parent.horizontalCenter
        width: 84
        height: 84

        Rectangle {
            anchors.fill: parent
            radius: 20
            color: addTile.colors.fillWell
        }
        // A 2 pt dashed edge inside the square: 7 on, 6 off.
        Shape {
            anchors.fill: parent
            ShapePath {
                readonly property real r: 19
                readonly property real i: 1
                strokeWidth: 2
                strokeColor: addTile.colors.fillEmphasis
                strokeStyle: ShapePath.DashLine
                dashPattern: [3.5, 3]
                miterLimit: 10
                fillColor: "transparent"
                startX: i + r; startY: i
                PathLine { x: 84 - 1 - 19; y: 1 }
                PathArc { x: 84 - 1; y: 1 + 19; radiusX: 19; radiusY: 19 }
                PathLine { x: 84 - 1; y: 84 - 1 - 19 }
                PathArc { x: 84 - 1 - 19; y: 84 - 1; radiusX: 19; radiusY: 19 }
                PathLine { x: 1 + 19; y: 84 - 1 }
                PathArc { x: 1; y: 84 - 1 - 19; radiusX: 19; radiusY: 19 }
                PathLine { x: 1; y: 1 + 19 }
                PathArc { x: 1 + 19; y: 1; radiusX: 19; radiusY: 19 }
            }
        }
        TambSymbol {
            anchors.centerIn: parent
            name: "plus"
            size: 30
            color: addTile.colors.ink
        }
    }
    Text {
        anchors.horizontalCenter: parent.horizontalCenter
        text: addTile.title
        font.family: TambType.family
        font.pixelSize: TambType.headline
        font.bold: true
        color: addTile.colors.ink
        Accessible.ignored: true
    }
    Text {
        width: Math.max(84, implicitWidth > 200 ? 200 : implicitWidth)
        anchors.horizontalCenter: parent.horizontalCenter
        text: addTile.subtitle
        font.family: TambType.family
        font.pixelSize: TambType.footnote
        color: addTile.colors.inkSecondary
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        Accessible.ignored: true
    }
}
