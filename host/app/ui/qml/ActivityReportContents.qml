import QtQuick
import QtQuick.Controls
import Tamberlyn.Design
import Tamberlyn.Host

// The report as the sheet shows it: title and Done, the summary, the text line by line in a
// scrolling list, what copying and saving mean, and Copy and Save with the outcome notice.
Item {
    id: contents
    required property ActivityModel model
    signal saveRequested()

    implicitWidth: 560
    implicitHeight: 520

    TambWallpaper {
        anchors.fill: parent
    }

    Column {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 16

        Item {
            width: parent.width
            height: doneButton.implicitHeight
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "Activity report"
                font.family: TambType.family
                font.pixelSize: TambType.title2
                font.bold: true
                color: TambTheme.current.ink
            }
            TambPill {
                id: doneButton
                objectName: "reportDoneButton"
                anchors.right: parent.right
                text: "Done"
                kind: "secondary"
                onClicked: contents.model.closeReport()
            }
        }

        Text {
            objectName: "reportSummary"
            text: contents.model.summary
            font.family: TambType.family
            font.pixelSize: TambType.caption
            color: TambTheme.current.inkSecondary
        }

        Item {
            id: textArea
            width: parent.width
            height: parent.height - y - caption.height - actions.height - 2 * parent.spacing
            TambGlass {
                anchors.fill: parent
                radius: 18
                strong: false
                elevated: true
            }
            ListView {
                id: lines
                objectName: "reportLines"
                anchors.fill: parent
                anchors.margins: 16
                clip: true
                spacing: 4
                model: contents.model.lines
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                delegate: Text {
                    required property string line
                    width: ListView.view.width
                    text: line
                    textFormat: Text.PlainText
                    wrapMode: Text.NoWrap
                    elide: Text.ElideRight
                    font.family: "DejaVu Sans Mono"
                    font.pixelSize: TambType.caption
                    color: TambTheme.current.ink
                }
            }
        }

        Text {
            id: caption
            width: parent.width
            wrapMode: Text.Wrap
            text: "Copy stays on this device. Save opens a system dialog; the system may keep a "
                  + "temporary plain-text copy even if you cancel. Clear removes Activity, not "
                  + "copied, saved or system-managed export copies."
            font.family: TambType.family
            font.pixelSize: TambType.caption
            color: TambTheme.current.inkSecondary
        }

        Column {
            id: actions
            spacing: 8
            Row {
                spacing: 12
                TambPill {
                    objectName: "copyReportButton"
                    text: "Copy Report"
                    kind: "secondary"
                    enabled: !contents.model.saving
                    onClicked: contents.model.copyReport()
                }
                TambPill {
                    objectName: "saveReportButton"
                    text: "Save Report"
                    kind: "primary"
                    enabled: !contents.model.saving
                    onClicked: contents.saveRequested()
                }
            }
            Text {
                objectName: "reportNotice"
                visible: text !== ""
                text: contents.model.noticeText
                font.family: TambType.family
                font.pixelSize: TambType.caption
                color: TambTheme.current.inkSecondary
            }
        }
    }
}
