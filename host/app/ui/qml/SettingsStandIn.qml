import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// Stands in for the settings until they are built: the sidebar's groups and the chosen section's
// header; Done and Escape go back to the dashboard, Back to the section left before.
FocusScope {
    id: page
    required property NavigationModel nav
    readonly property var current: {
        for (const s of nav.sections)
            if (s.id === nav.section)
                return s
        return nav.sections[0]
    }

    function sectionData(id) {
        for (const s of nav.sections)
            if (s.id === id)
                return s
        return null
    }

    focus: visible
    Keys.onEscapePressed: nav.page = "dashboard"

    TambGlass {
        id: sidebar
        x: 24
        y: 24
        width: 240
        height: parent.height - 48
        Column {
            anchors.fill: parent
            anchors.margins: 16
            spacing: 4
            Repeater {
                model: page.nav.sidebarGroups
                delegate: Column {
                    required property var modelData
                    spacing: 2
                    Text {
                        text: modelData.title
                        font.family: TambType.family
                        font.pixelSize: TambType.caption
                        color: TambTheme.current.inkTertiary
                        topPadding: 8
                    }
                    Repeater {
                        model: modelData.sections
                        delegate: SectionRow {
                            required property string modelData
                            section: page.sectionData(modelData)
                            selected: modelData === page.nav.section
                            onChosen: page.nav.show(modelData)
                        }
                    }
                }
            }
            Item { width: 1; height: 12 }
            Repeater {
                model: ["activity", "help", "about"]
                delegate: SectionRow {
                    required property string modelData
                    section: page.sectionData(modelData)
                    selected: modelData === page.nav.section
                    onChosen: page.nav.show(modelData)
                }
            }
        }
    }

    Column {
        anchors.left: sidebar.right
        anchors.leftMargin: 32
        anchors.right: parent.right
        anchors.rightMargin: 32
        y: 40
        spacing: 8
        Row {
            spacing: 12
            TambPill {
                compact: true
                text: "Back"
                enabled: page.nav.history.length > 0
                onClicked: page.nav.back()
            }
            TambPill {
                objectName: "doneButton"
                compact: true
                kind: "primary"
                text: "Done"
                onClicked: page.nav.page = "dashboard"
            }
        }
        Text {
            objectName: "sectionTitle"
            text: page.current.title
            font.family: TambType.family
            font.pixelSize: TambType.title
            font.bold: true
            color: page.current.tint
        }
        Text {
            text: page.current.subtitle
            font.family: TambType.family
            font.pixelSize: TambType.body
            color: TambTheme.current.inkSecondary
        }
    }
}
