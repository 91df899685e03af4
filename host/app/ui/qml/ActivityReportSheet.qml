import QtQuick
import QtQuick.Controls
import Tamberlyn.Design
import Tamberlyn.Host

// The report sheet: open exactly while the model presents a preview. It shows the report with
// Copy and Save while the preview is valid, and otherwise says it is gone. Escape closes it
// unless a save runs; once a second it checks the report is still valid.
Popup {
    id: sheet
    objectName: "reportSheet"
    required property ActivityModel model

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.max(560, Math.min(parent ? parent.width - 64 : 640, 680))
    height: Math.max(520, Math.min(parent ? parent.height - 64 : 560, 640))
    modal: true
    focus: true
    padding: 0
    // Escape goes through the window's shortcut scopes, so it never reaches the page behind.
    closePolicy: Popup.NoAutoClose
    background: Item {}
    Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, TambTheme.current.dark ? 0.5 : 0.28)
    }

    readonly property bool wanted: model.sheetOpen
    onWantedChanged: wanted ? open() : close()
    Component.onCompleted: if (wanted) open()
    // Closed other than by the model: the report is given up.
    onClosed: if (model.sheetOpen) model.dismissReport()

    Timer {
        interval: 1000
        repeat: true
        running: sheet.opened
        onTriggered: sheet.model.revalidate()
    }

    contentItem: Item {
        // Escape dismisses the sheet unless a save dialog is open; the sheet keeps the key either way.
        ShortcutScope {
            level: ShortcutScope.Sheet
            onEscapePressed: sheet.model.dismissReport()
        }
        ActivityReportContents {
            objectName: "reportContents"
            anchors.fill: parent
            visible: sheet.model.previewValid
            model: sheet.model
            onSaveRequested: presenter.save()
        }
        Item {
            objectName: "reportGone"
            anchors.fill: parent
            visible: !sheet.model.previewValid
            TambWallpaper {
                anchors.fill: parent
            }
            Column {
                anchors.centerIn: parent
                width: parent.width - 48
                spacing: 16
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: "This report is no longer available."
                    font.family: TambType.family
                    font.pixelSize: TambType.body
                    color: TambTheme.current.ink
                }
                Text {
                    objectName: "closeSaveDialog"
                    visible: sheet.model.saving
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: "Close the Save dialog to continue."
                    font.family: TambType.family
                    font.pixelSize: TambType.caption
                    color: TambTheme.current.inkSecondary
                }
                TambPill {
                    objectName: "goneDoneButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Done"
                    kind: "secondary"
                    enabled: !sheet.model.saving
                    onClicked: sheet.model.closeReport()
                }
            }
        }
    }

    ActivitySavePresenter {
        id: presenter
        model: sheet.model
    }
}
