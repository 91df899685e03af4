import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// The Activity panel: what the journal holds of the last day, the actions to refresh, retry or
// clear it, the report entry, and the footer saying what is never kept. Everything it shows
// comes from the model; it refreshes when shown and whenever the app becomes active, and checks
// once a second that what it shows is still valid.
Column {
    id: panel
    required property ActivityModel model
    // Whether the panel is on screen: its refresh and its once-a-second check run only then.
    property bool shown: true

    spacing: 16

    function refreshShown() {
        if (shown)
            model.refresh()
    }
    // Being shown and becoming active can come together: one refresh for both.
    function refreshNow() {
        Qt.callLater(refreshShown)
    }

    onShownChanged: refreshNow()
    Component.onCompleted: refreshNow()

    Connections {
        target: Qt.application
        function onStateChanged() {
            if (Qt.application.state === Qt.ApplicationActive)
                panel.refreshNow()
        }
    }

    Timer {
        interval: 1000
        repeat: true
        running: panel.shown
        onTriggered: panel.model.revalidate()
    }

    Row {
        objectName: "activityHeader"
        spacing: 6
        TambSymbol {
            anchors.verticalCenter: parent.verticalCenter
            name: "lock.shield"
            size: 16
            color: TambTheme.current.ink
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: panel.model.header
            font.family: TambType.family
            font.pixelSize: TambType.headline
            font.weight: Font.DemiBold
            color: TambTheme.current.ink
        }
    }

    Text {
        objectName: "activityExplanation"
        visible: panel.model.showsActions
        width: panel.width
        text: panel.model.explanation
        wrapMode: Text.Wrap
        font.family: TambType.family
        font.pixelSize: TambType.callout
        color: TambTheme.current.inkSecondary
    }

    // Side by side when both fit the width, otherwise one above the other.
    Flow {
        objectName: "activityActions"
        visible: panel.model.showsActions
        width: panel.width
        spacing: 12
        ActivityPill {
            objectName: "recoveryButton"
            text: panel.model.recoveryLabel
            symbol: "arrow.clockwise"
            kind: "secondary"
            enabled: panel.model.recoveryEnabled
            onClicked: panel.model.recover()
        }
        ActivityPill {
            objectName: "clearButton"
            text: "Clear Activity"
            kind: "destructive"
            enabled: panel.model.clearEnabled
            onClicked: panel.model.clear()
        }
    }

    ActivityReportEntry {
        objectName: "reportEntry"
        visible: panel.model.showsActions
        width: panel.width
        model: panel.model
        available: panel.model.reportEnabled
    }

    // Starting or clearing.
    Row {
        objectName: "activityProgress"
        visible: panel.model.body === "progress"
        spacing: 10
        topPadding: 20
        bottomPadding: 20
        ActivityProgressIndicator {
            anchors.verticalCenter: parent.verticalCenter
            running: parent.visible
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: panel.model.progressText
            font.family: TambType.family
            font.pixelSize: TambType.body
            color: TambTheme.current.inkSecondary
        }
    }

    Column {
        objectName: "activityRows"
        visible: panel.model.body === "rows"
        width: panel.width
        spacing: 8
        Text {
            objectName: "activityCaption"
            text: panel.model.caption
            font.family: TambType.family
            font.pixelSize: TambType.caption
            color: TambTheme.current.inkSecondary
        }
        Item {
            width: parent.width
            height: list.height
            TambGlass {
                anchors.fill: parent
                radius: 18
                strong: false
                elevated: true
            }
            Column {
                id: list
                width: parent.width
                Repeater {
                    model: panel.model.rows
                    delegate: Column {
                        id: rowColumn
                        required property int index
                        required property string title
                        required property string detail
                        required property string category
                        required property string symbol
                        required property bool problem
                        required property string dateText
                        required property int number
                        width: list.width
                        ActivityEventRow {
                            width: parent.width
                            activity: panel.model
                            row: rowColumn.index
                            title: rowColumn.title
                            detail: rowColumn.detail
                            category: rowColumn.category
                            symbol: rowColumn.symbol
                            problem: rowColumn.problem
                            dateText: rowColumn.dateText
                        }
                        // Every row but the oldest, drawn last, is followed by a divider in line
                        // with the rows' text.
                        Rectangle {
                            objectName: "rowDivider"
                            visible: rowColumn.number !== 0
                            x: 56
                            width: parent.width - 56
                            height: 1
                            color: TambTheme.current.inkTertiary
                            opacity: 0.35
                        }
                    }
                }
            }
        }
    }

    Item {
        objectName: "activityEmpty"
        visible: panel.model.body === "empty"
        width: panel.width
        height: emptyText.implicitHeight + 40
        TambGlass {
            anchors.fill: parent
            radius: 18
            strong: false
            elevated: true
        }
        Column {
            id: emptyText
            x: 20
            y: 20
            width: parent.width - 40
            spacing: 6
            Text {
                text: "No recent activity"
                font.family: TambType.family
                font.pixelSize: TambType.headline
                font.weight: Font.DemiBold
                color: TambTheme.current.inkSecondary
            }
            Text {
                width: parent.width
                wrapMode: Text.Wrap
                text: "New connection and permission events will appear here."
                font.family: TambType.family
                font.pixelSize: TambType.callout
                color: TambTheme.current.inkSecondary
            }
        }
    }

    TambNote {
        objectName: "activityNote"
        visible: panel.model.body === "note"
        width: panel.width
        tone: panel.model.noteTone
        text: panel.model.noteText
    }

    Text {
        objectName: "activityFooter"
        width: panel.width
        text: panel.model.footer
        wrapMode: Text.Wrap
        font.family: TambType.family
        font.pixelSize: TambType.caption
        color: TambTheme.current.inkSecondary
    }
}
