import QtQuick
import QtQuick.Controls.Basic
import Tamberlyn.Design

// A pop-up choice without a visible label, at its natural size: `choices` are {tag, title};
// it shows the entry tagged `value` and reports a pick through `chosen`.
ComboBox {
    id: popUp
    property var choices: []
    property string value: ""
    property string accessibleName: ""
    property TambColors colors: TambTheme.current
    signal chosen(string tag)

    function indexOfTag(tag) {
        for (let i = 0; i < choices.length; ++i)
            if (choices[i].tag === tag)
                return i
        return -1
    }

    // The shown entry follows `value`; the box itself resets its index when the model changes.
    function sync() {
        currentIndex = indexOfTag(value)
    }
    onChoicesChanged: sync()
    onValueChanged: sync()
    Component.onCompleted: sync()

    model: choices
    textRole: "title"
    valueRole: "tag"
    displayText: currentIndex >= 0 && currentIndex < choices.length ? choices[currentIndex].title : ""
    focusPolicy: Qt.StrongFocus
    implicitHeight: 30
    // As wide as the widest entry.
    implicitWidth: {
        let widest = 0
        for (const choice of choices)
            widest = Math.max(widest, metrics.advanceWidth(choice.title))
        return Math.ceil(widest) + leftPadding + rightPadding
    }
    leftPadding: 12
    rightPadding: 30
    font.family: TambType.family
    font.pixelSize: 13
    Accessible.name: accessibleName

    onActivated: index => {
        popUp.chosen(choices[index].tag)
        sync()
    }

    FontMetrics {
        id: metrics
        font: popUp.font
    }

    contentItem: Text {
        leftPadding: 0
        text: popUp.displayText
        font: popUp.font
        color: popUp.colors.ink
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    indicator: TambSymbol {
        x: popUp.width - width - 10
        anchors.verticalCenter: parent.verticalCenter
        name: "chevron.down"
        size: 12
        color: popUp.colors.inkSecondary
    }
    background: Rectangle {
        radius: 8
        color: popUp.colors.fillGlassStrong
        border.width: 1
        border.color: popUp.colors.fillGlassEdge
        TambFocusRing {
            target: popUp
            colors: popUp.colors
            controlRadius: 8
        }
    }
    delegate: ItemDelegate {
        id: entry
        required property int index
        required property var modelData
        width: popUp.popup.width - 12
        x: 6
        height: 30
        highlighted: popUp.highlightedIndex === index
        contentItem: Text {
            text: entry.modelData.title
            font: popUp.font
            color: entry.highlighted ? "white" : popUp.colors.ink
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        background: Rectangle {
            radius: 6
            color: entry.highlighted ? popUp.colors.accent : "transparent"
        }
    }
    popup: Popup {
        // Right edges aligned: the box sits at a row's end, so a wider list opens inwards.
        x: Math.min(0, popUp.width - width)
        y: popUp.height + 4
        width: Math.max(popUp.width, 240)
        implicitHeight: contentItem.implicitHeight + 12
        padding: 0
        topPadding: 6
        bottomPadding: 6
        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: popUp.popup.visible ? popUp.delegateModel : null
            currentIndex: popUp.highlightedIndex
        }
        background: Rectangle {
            radius: 10
            color: popUp.colors.surface
            border.width: 1
            border.color: popUp.colors.fillHairline

            // While open the list owns Escape (closes it, nothing chosen) and Return (chooses
            // the entry the arrows reached), never the settings behind it.
            ShortcutScope {
                objectName: "popUpKeys"
                level: ShortcutScope.Popup
                region: popUp.popup.contentItem ? popUp.popup.contentItem.parent : null
                onEscapePressed: popUp.popup.close()
                onReturnPressed: {
                    const index = popUp.highlightedIndex
                    popUp.popup.close()
                    if (index >= 0 && index < popUp.choices.length)
                        popUp.activated(index)
                }
            }
        }
    }
}
