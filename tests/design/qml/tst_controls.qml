import QtQuick
import QtTest
import Tamberlyn.Design

// Interaction with the design system's controls, as a keyboard, a pointer and a screen reader
// meet them.
Item {
    id: root
    width: 800
    height: 600

    Component { id: pickerComponent; TambAppearancePicker {} }
    Component { id: pillComponent; TambPill { text: "Continue" } }
    Component {
        id: iconButtonComponent
        TambIconButton { systemImage: "gearshape"; label: "Settings" }
    }
    Component { id: statusComponent; TambStatus { kind: "good"; label: "Ready" } }
    Component { id: spyComponent; SignalSpy {} }

    TestCase {
        name: "DesignControls"
        when: windowShown

        function child(item, name) {
            if (item.objectName === name)
                return item
            for (var i = 0; i < item.children.length; ++i) {
                var found = child(item.children[i], name)
                if (found)
                    return found
            }
            return null
        }

        function spyOn(target, signalName) {
            return createTemporaryObject(spyComponent, root,
                                         { target: target, signalName: signalName })
        }

        function test_pickerNamesSelectionAndWidth() {
            var picker = createTemporaryObject(pickerComponent, root, { selection: "midnight" })
            verify(picker.width >= 320)
            var ice = child(picker, "segment-ice")
            var midnight = child(picker, "segment-midnight")
            var system = child(picker, "segment-system")
            verify(ice && midnight && system)
            compare(ice.Accessible.name, "Ice appearance")
            compare(midnight.Accessible.name, "Midnight appearance")
            compare(system.Accessible.name, "Use the system appearance")
            compare(midnight.Accessible.selected, true)
            compare(ice.Accessible.selected, false)

            var picked = spyOn(picker, "picked")
            mouseClick(ice)
            compare(picker.selection, "ice")
            compare(ice.Accessible.selected, true)
            compare(midnight.Accessible.selected, false)
            compare(picked.count, 1)
            // Picking the selected segment writes the same value again.
            mouseClick(ice)
            compare(picked.count, 2)
            compare(picked.signalArguments[1][0], "ice")

            // Never narrower than 320; wider, the three segments grow equally.
            picker.width = 200
            verify(picker.implicitWidth >= 320)
            picker.width = 600
            compare(ice.width, midnight.width)
            compare(midnight.width, system.width)
            verify(ice.width > 180)
        }

        function test_disabledPillIgnoresPresses() {
            var pill = createTemporaryObject(pillComponent, root,
                                             { kind: "primary", enabled: false })
            var clicked = spyOn(pill, "clicked")
            mouseClick(pill)
            compare(clicked.count, 0)
            compare(pill.opacity, 0.4)
            pill.enabled = true
            mouseClick(pill)
            compare(clicked.count, 1)
            compare(pill.opacity, 1.0)
        }

        function test_pillHeightsCompactBeatsWide() {
            var compactWide = createTemporaryObject(pillComponent, root,
                                                    { compact: true, wide: true })
            compare(compactWide.height, 28)
            var wide = createTemporaryObject(pillComponent, root, { wide: true })
            compare(wide.height, 36)
            compare(wide.width, 260)
            var plain = createTemporaryObject(pillComponent, root, {})
            compare(plain.height, 32)
            verify(plain.width < 260)
        }

        function test_focusByTabRingAndSpace() {
            var first = createTemporaryObject(pillComponent, root, { text: "First" })
            var second = createTemporaryObject(pillComponent, root, { text: "Second", x: 200 })
            var clicked = spyOn(second, "clicked")
            root.forceActiveFocus()
            keyClick(Qt.Key_Tab)
            verify(first.activeFocus)
            keyClick(Qt.Key_Tab)
            verify(second.activeFocus)
            var ring = child(second, "focusRing")
            verify(ring)
            verify(ring.visible)
            compare(ring.border.width, 2)
            compare(ring.border.color, TambTheme.current.accent)
            verify(!child(first, "focusRing").visible)
            keyClick(Qt.Key_Space)
            compare(clicked.count, 1)
        }

        function test_iconButtonAndStatusReadAsTheirLabels() {
            var button = createTemporaryObject(iconButtonComponent, root)
            compare(button.Accessible.name, "Settings")
            compare(button.width, 40)
            var highlight = child(button, "hoverHighlight")
            compare(highlight.opacity, 0)
            mouseMove(button, 20, 20)
            tryCompare(highlight, "opacity", 0.25, 2000)
            var status = createTemporaryObject(statusComponent, root)
            compare(status.Accessible.name, "Ready")
            status.kind = "working"
            verify(child(status, "spinner").visible)
            verify(!child(status, "marker").visible)
        }
    }
}
