import QtQuick
import Tamberlyn.Design
import QtQuick.Templates as T

// Three segments, Ice, Midnight and System. Picking one only reports it (`picked`, every time,
// also for the segment already selected); the owner stores and applies it and sets `selection`.
Item {
    id: picker
    property string selection: "system"
    property TambColors colors: TambTheme.current
    signal picked(string raw)

    implicitWidth: Math.max(320, segments.implicitWidth + 6)
    implicitHeight: 32 + 6

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: picker.colors.fillWell
        border.width: 1
        border.color: picker.colors.fillHairline
    }

    Row {
        id: segments
        anchors.fill: parent
        anchors.margins: 3
        spacing: 4

        Repeater {
            model: TambAppearance.allCases

            delegate: T.AbstractButton {
                id: segment
                required property string modelData
                readonly property bool selected: picker.selection === modelData

                objectName: "segment-" + modelData
                width: (segments.width - 2 * segments.spacing) / 3
                height: segments.height
                implicitWidth: label.implicitWidth + 20
                focusPolicy: Qt.StrongFocus
                Accessible.role: Accessible.Button
                Accessible.name: TambAppearance.accessibilityName(modelData)
                Accessible.selected: selected
                Accessible.selectable: true
                onClicked: {
                    picker.selection = modelData
                    picker.picked(modelData)
                }

                background: Item {
                    opacity: segment.selected ? 1 : 0
                    Behavior on opacity {
                        NumberAnimation {
                            duration: TambMotion.duration(0.2)
                            easing.type: TambMotion.easing(0.85)
                        }
                    }
                    TambShadow {
                        anchors.fill: parent
                        anchors.margins: -spread
                        cornerRadius: height / 2
                        blur: 1.5
                        offsetY: 1
                        color: Qt.rgba(0, 0, 0, 0.08)
                    }
                    Rectangle {
                        objectName: "selectedCapsule"
                        anchors.fill: parent
                        radius: height / 2
                        color: picker.colors.fillGlassStrong
                        border.width: 1
                        border.color: picker.colors.fillGlassEdge
                    }
                }
                TambFocusRing {
                    objectName: "focusRing"
                    target: segment
                    colors: picker.colors
                }
                contentItem: Item {
                    Row {
                        id: label
                        anchors.centerIn: parent
                        spacing: 6
                        TambSymbol {
                            anchors.verticalCenter: parent.verticalCenter
                            name: TambAppearance.systemImage(segment.modelData)
                            size: 16
                            color: title.color
                        }
                        Text {
                            id: title
                            anchors.verticalCenter: parent.verticalCenter
                            text: TambAppearance.title(segment.modelData)
                            font.family: TambType.family
                            font.pixelSize: 14
                            font.weight: Font.Medium
                            maximumLineCount: 1
                            color: segment.selected ? picker.colors.ink : picker.colors.inkSecondary
                            Behavior on color {
                                ColorAnimation { duration: TambMotion.duration(0.2) }
                            }
                        }
                    }
                }
            }
        }
    }
}
