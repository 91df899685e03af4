import QtQuick
import Tamberlyn.Design

// One page of the onboarding: a hero 112 high, a title on one line (shrinking to 80 % before it
// is cut) and a message that wraps as far as it needs, the rows card and the summary card when
// they have entries, the page's own content, and the buttons (at most 240 wide) at the bottom.
Item {
    id: page
    property Component hero
    property string title
    property string message
    // [{symbol, title, detail}]
    property var rows: []
    // [{label, value, failed}]; an empty value reads "Skipped", a failed one in the error tone.
    property var statuses: []
    property Component content
    property Component buttons
    property TambColors colors: TambTheme.current

    // The top block sits centred between two flexible spaces of at least 20.
    readonly property real topSpace: Math.max(0, height - buttonBlock.height - 30)
    readonly property real freeSpace: topSpace - top.height

    Column {
        id: top
        objectName: "pageTop"
        x: 40
        y: 20 + Math.max(0, (page.freeSpace - 40) / 2)
        width: Math.max(0, page.width - 80)
        topPadding: 36
        spacing: 22

        Item {
            objectName: "hero"
            width: parent.width
            height: 112
            Loader {
                anchors.centerIn: parent
                sourceComponent: page.hero
            }
        }
        Column {
            objectName: "titleBlock"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(540, parent.width)
            spacing: 10
            Text {
                objectName: "pageTitle"
                width: parent.width
                height: 38
                text: page.title
                font.family: TambType.family
                font.pixelSize: 30
                font.weight: Font.Bold
                color: page.colors.ink
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 24
                maximumLineCount: 1
                elide: Text.ElideRight
                Accessible.role: Accessible.Heading
                Accessible.name: page.title
            }
            Text {
                objectName: "pageMessage"
                width: parent.width
                text: page.message
                font.family: TambType.family
                font.pixelSize: TambType.title3
                color: page.colors.inkSecondary
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
        }
        Item {
            objectName: "rowsCard"
            visible: page.rows.length > 0
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(520, parent.width)
            height: rowsColumn.implicitHeight + 44
            Accessible.role: Accessible.List
            Accessible.name: page.title

            TambGlass {
                anchors.fill: parent
                radius: 22
                strong: false
                elevated: true
                colors: page.colors
            }
            Column {
                id: rowsColumn
                x: 22
                y: 22
                width: parent.width - 44
                spacing: 16
                Repeater {
                    model: page.rows
                    delegate: Row {
                        required property var modelData
                        width: rowsColumn.width
                        spacing: 14
                        Accessible.role: Accessible.ListItem
                        Accessible.name: modelData.title + ". " + modelData.detail
                        TambSymbol {
                            width: 30
                            name: modelData.symbol
                            size: TambType.title3 + 2
                            color: page.colors.info
                        }
                        Column {
                            width: parent.width - 44
                            spacing: 2
                            Text {
                                width: parent.width
                                text: modelData.title
                                font.family: TambType.family
                                font.pixelSize: TambType.headline
                                font.weight: Font.Bold
                                color: page.colors.ink
                                wrapMode: Text.Wrap
                                Accessible.ignored: true
                            }
                            Text {
                                width: parent.width
                                text: modelData.detail
                                font.family: TambType.family
                                font.pixelSize: TambType.subheadline
                                color: page.colors.inkSecondary
                                wrapMode: Text.Wrap
                                Accessible.ignored: true
                            }
                        }
                    }
                }
            }
        }
        Item {
            objectName: "summaryCard"
            visible: page.statuses.length > 0
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(420, parent.width)
            height: linesColumn.implicitHeight + 16
            Accessible.role: Accessible.List
            Accessible.name: page.title

            TambGlass {
                anchors.fill: parent
                radius: 22
                strong: false
                elevated: true
                colors: page.colors
            }
            Column {
                id: linesColumn
                x: 18
                y: 8
                width: parent.width - 36
                Repeater {
                    model: page.statuses
                    delegate: Item {
                        id: line
                        required property var modelData
                        required property int index
                        readonly property bool hasValue: !!modelData.value
                        readonly property bool failed: !!modelData.failed
                        objectName: "summaryLine-" + modelData.label
                        width: linesColumn.width
                        height: Math.max(34, label.implicitHeight + 8)
                        Accessible.role: Accessible.ListItem
                        Accessible.name: modelData.label + ", " + (hasValue ? modelData.value : "Skipped")

                        Rectangle {
                            objectName: "divider"
                            visible: line.index > 0
                            x: 38
                            width: parent.width - 38
                            height: TambTheme.hairline
                            color: page.colors.fillHairline
                        }
                        TambSymbol {
                            id: mark
                            anchors.verticalCenter: parent.verticalCenter
                            width: 26
                            name: line.failed ? "xmark.circle.fill"
                                : line.hasValue ? "checkmark.circle.fill" : "circle"
                            size: TambType.title3 + 2
                            color: line.failed ? page.colors.bad
                                 : line.hasValue ? page.colors.good : page.colors.inkTertiary
                        }
                        Text {
                            id: label
                            anchors.verticalCenter: parent.verticalCenter
                            x: mark.width + 12
                            text: line.modelData.label
                            font.family: TambType.family
                            font.pixelSize: TambType.body
                            color: page.colors.ink
                            Accessible.ignored: true
                        }
                        Text {
                            objectName: "summaryValue"
                            anchors.verticalCenter: parent.verticalCenter
                            anchors.right: parent.right
                            text: line.hasValue ? line.modelData.value : "Skipped"
                            font.family: TambType.family
                            font.pixelSize: TambType.subheadline
                            color: line.failed ? page.colors.badText : page.colors.inkSecondary
                            Accessible.ignored: true
                        }
                    }
                }
            }
        }
        Loader {
            objectName: "pageContent"
            anchors.horizontalCenter: parent.horizontalCenter
            width: parent.width
            sourceComponent: page.content
        }
    }

    Column {
        id: buttonBlock
        objectName: "buttonBlock"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 30
        width: Math.min(240, page.width)
        spacing: 10
        Loader {
            width: parent.width
            sourceComponent: page.buttons
        }
    }
}
