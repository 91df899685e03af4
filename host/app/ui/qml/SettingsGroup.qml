import QtQuick
import Tamberlyn.Design

// One group of a settings page: an optional title, its content on glass (children stack with 10
// between them and take the group's width) and an optional footer that wraps as far as it needs.
Column {
    id: group
    property string title: ""
    property string footer: ""
    property TambColors colors: TambTheme.current
    default property alias content: body.data

    width: parent ? parent.width : implicitWidth
    spacing: 8

    Text {
        objectName: "groupTitle"
        visible: group.title !== ""
        x: 16
        width: group.width - 32
        text: group.title
        font.family: TambType.family
        font.pixelSize: 14
        font.weight: Font.DemiBold
        color: group.colors.ink
        wrapMode: Text.Wrap
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    Item {
        width: group.width
        height: body.implicitHeight + 24
        TambGlass {
            anchors.fill: parent
            radius: 18
            strong: false
            elevated: true
            colors: group.colors
        }
        Column {
            id: body
            objectName: "groupContent"
            x: 16
            y: 12
            width: parent.width - 32
            spacing: 10
        }
    }

    Text {
        objectName: "groupFooter"
        visible: group.footer !== ""
        x: 16
        width: group.width - 32
        text: group.footer
        font.family: TambType.family
        font.pixelSize: 12
        color: group.colors.inkSecondary
        wrapMode: Text.Wrap
    }
}
