import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// The report entry under the Activity actions: "Preview Report" prepares a report of what the
// journal holds now and opens it in the report sheet; a failure to prepare shows under it.
Column {
    id: entry
    required property ActivityModel model
    // The journal is ready: a report can be prepared.
    property bool available: true

    spacing: 8

    ActivityPill {
        objectName: "previewReportButton"
        text: entry.model.entryLabel
        symbol: "doc.text.magnifyingglass"
        kind: "secondary"
        enabled: entry.available && !entry.model.preparing
        onClicked: entry.model.previewReport()
    }
    Text {
        objectName: "entryNotice"
        visible: text !== ""
        text: entry.model.entryNotice
        font.family: TambType.family
        font.pixelSize: TambType.caption
        color: TambTheme.current.inkSecondary
    }

    ActivityReportSheet {
        model: entry.model
    }
}
