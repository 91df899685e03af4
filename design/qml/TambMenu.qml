import QtQuick
import QtQuick.Templates as T
import Tamberlyn.Design

// A menu in the window's scheme, holding `TambMenuItem`s. While it is open it owns Escape
// (closes it) and Return (picks the entry the arrows reached), whatever the page behind would do.
T.Menu {
    id: menu
    property TambColors colors: TambTheme.current
    // Set by an entry as it is picked; a menu closed without a pick gives the keyboard back to
    // the control that opened it (its parent), so Return does not fall through to the page.
    property bool picked: false

    onAboutToShow: picked = false
    onClosed: {
        if (!picked && parent && parent.visible && parent.enabled)
            parent.forceActiveFocus(Qt.PopupFocusReason)
    }

    implicitWidth: Math.max(200, contentItem.implicitWidth + leftPadding + rightPadding)
    implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding
    padding: 6
    margins: 0
    overlap: 0
    focus: true

    delegate: TambMenuItem {}

    contentItem: ListView {
        implicitHeight: contentHeight
        implicitWidth: {
            let widest = 0
            for (let i = 0; i < count; ++i) {
                const entry = menu.itemAt(i)
                if (entry)
                    widest = Math.max(widest, entry.implicitWidth)
            }
            return widest
        }
        model: menu.contentModel
        interactive: false
        clip: true
        currentIndex: menu.currentIndex
    }

    background: Rectangle {
        radius: 10
        color: menu.colors.surface
        border.width: 1
        border.color: menu.colors.fillHairline

        ShortcutScope {
            objectName: "menuKeys"
            level: ShortcutScope.Popup
            region: menu.contentItem ? menu.contentItem.parent : null
            onEscapePressed: menu.close()
            onReturnPressed: {
                const entry = menu.currentIndex >= 0 ? menu.itemAt(menu.currentIndex) : null
                if (entry && entry.enabled && entry.visible)
                    entry.triggered()
                menu.close()
            }
        }
    }
}
