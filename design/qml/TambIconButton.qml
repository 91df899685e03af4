import QtQuick
import Tamberlyn.Design
import QtQuick.Templates as T

// A round 40 pt symbol button with a faint highlight while the pointer is over it. Read by its
// `label`.
T.Button {
    id: button
    property string systemImage
    property string label
    property bool usesMaterial: true
    property TambColors colors: TambTheme.current

    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    padding: 0
    implicitWidth: TambTheme.iconButtonSymbol
    implicitHeight: TambTheme.iconButtonSymbol

    Accessible.role: Accessible.Button
    Accessible.name: label
    // A screen reader's press is a click.
    Accessible.onPressAction: if (enabled && visible) clicked()

    contentItem: Item {
        TambControlSymbol {
            anchors.fill: parent
            systemImage: button.systemImage
            size: TambTheme.iconButtonSymbol
            colors: button.colors
        }
        Rectangle {
            objectName: "hoverHighlight"
            anchors.fill: parent
            radius: width / 2
            color: button.colors.fillDashed
            opacity: button.hovered ? 0.25 : 0
        }
    }
    background: Item {
        TambFocusRing {
            objectName: "focusRing"
            target: button
            colors: button.colors
        }
    }
}
