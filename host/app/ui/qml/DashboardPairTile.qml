import QtQuick
import QtQuick.Shapes
import QtQuick.Templates as T
import Tamberlyn.Design

// The grid's last cell: a dashed tile that starts pairing another device.
T.Button {
    id: tile
    implicitWidth: 300
    implicitHeight: 84
    padding: 0
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: "Pair a Device"

    component Dashed: Shape {
        id: dashed
        property real radius: 12
        property real lineWidth: 1
        property color strokeColor
        ShapePath {
            strokeColor: dashed.strokeColor
            strokeWidth: dashed.lineWidth
            fillColor: "transparent"
            strokeStyle: ShapePath.DashLine
            dashPattern: [5 / dashed.lineWidth, 4 / dashed.lineWidth]
            startX: dashed.radius + dashed.lineWidth / 2
            startY: dashed.lineWidth / 2
            PathLine { x: dashed.width - dashed.radius - dashed.lineWidth / 2; y: dashed.lineWidth / 2 }
            PathArc {
                x: dashed.width - dashed.lineWidth / 2; y: dashed.radius + dashed.lineWidth / 2
                radiusX: dashed.radius; radiusY: dashed.radius
            }
            PathLine { x: dashed.width - dashed.lineWidth / 2; y: dashed.height - dashed.radius - dashed.lineWidth / 2 }
            PathArc {
                x: dashed.width - dashed.radius - dashed.lineWidth / 2; y: dashed.height - dashed.lineWidth / 2
                radiusX: dashed.radius; radiusY: dashed.radius
            }
            PathLine { x: dashed.radius + dashed.lineWidth / 2; y: dashed.height - dashed.lineWidth / 2 }
            PathArc {
                x: dashed.lineWidth / 2; y: dashed.height - dashed.radius - dashed.lineWidth / 2
                radiusX: dashed.radius; radiusY: dashed.radius
            }
            PathLine { x: dashed.lineWidth / 2; y: dashed.radius + dashed.lineWidth / 2 }
            PathArc {
                x: dashed.radius + dashed.lineWidth / 2; y: dashed.lineWidth / 2
                radiusX: dashed.radius; radiusY: dashed.radius
            }
        }
    }

    background: Item {
        Dashed {
            anchors.fill: parent
            radius: 18
            lineWidth: 1
            strokeColor: Qt.rgba(TambTheme.current.fillEmphasis.r, TambTheme.current.fillEmphasis.g,
                                 TambTheme.current.fillEmphasis.b,
                                 TambTheme.current.fillEmphasis.a * 0.45)
        }
        TambFocusRing {
            objectName: "focusRing"
            target: tile
            controlRadius: 18
        }
    }
    contentItem: Item {
        Row {
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 14
            Item {
                width: 44
                height: 44
                Dashed {
                    anchors.fill: parent
                    radius: 12
                    lineWidth: 1.5
                    strokeColor: TambTheme.current.fillEmphasis
                }
                TambSymbol {
                    anchors.centerIn: parent
                    name: "plus"
                    size: 18
                    color: TambTheme.current.ink
                }
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Text {
                    text: "Pair a Device"
                    font.family: TambType.family
                    font.pixelSize: TambType.headline
                    font.weight: Font.DemiBold
                    color: TambTheme.current.ink
                }
                Text {
                    text: "iPhone, iPad or a Mac"
                    font.family: TambType.family
                    font.pixelSize: TambType.caption
                    color: TambTheme.current.inkSecondary
                }
            }
        }
    }
}
