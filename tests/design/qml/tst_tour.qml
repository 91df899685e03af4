import QtQuick
import QtTest
import Tamberlyn.Design

// The guided tour over a test page: which control is ringed, what the card offers, and that
// nothing under the overlay can be reached while it shows.
Item {
    id: root
    width: 800
    height: 600

    Component {
        id: pageComponent
        TambGuidedTour {
            id: page
            width: 800
            height: 600
            property int clicks: 0
            steps: [
                { id: "page.button", title: "The button", detail: "Press it.", symbol: "qrcode" },
                { id: "page.twice", title: "Twice", detail: "Two views share this id.",
                  symbol: "sparkles" },
                { id: "page.hidden", title: "Hidden", detail: "Not on screen.",
                  symbol: "info.circle" },
            ]

            Rectangle {
                objectName: "button"
                x: 300; y: 80; width: 120; height: 40
                TambTour.anchor: "page.button"
                MouseArea { anchors.fill: parent; onClicked: page.clicks++ }
            }
            Rectangle {
                objectName: "earlier"
                x: 40; y: 200; width: 80; height: 30
                TambTour.anchor: "page.twice"
            }
            Item {
                Rectangle {
                    objectName: "later"
                    x: 500; y: 220; width: 90; height: 30
                    TambTour.anchor: "page.twice"
                }
            }
            Rectangle {
                objectName: "hidden"
                visible: false
                x: 100; y: 400; width: 50; height: 50
                TambTour.anchor: "page.hidden"
            }
        }
    }

    TestCase {
        name: "TourOverlay"
        when: windowShown

        function child(item, name) {
            if (item.objectName === name)
                return item
            for (var i = 0; i < item.children.length; ++i) {
                var found = child(item.children[i], name)
                if (found)
                    return found
            }
            if (item.contentItem && item.contentItem !== item) {
                var inner = child(item.contentItem, name)
                if (inner)
                    return inner
            }
            return null
        }

        function open(index) {
            var page = createTemporaryObject(pageComponent, root)
            page.index = index
            waitForRendering(page)
            return page
        }

        function test_laterOfTwoAnchorsIsRinged() {
            var page = open(1)
            var ring = child(page, "tourRing")
            var later = child(page, "later")
            tryCompare(ring, "visible", true)
            compare(ring.x, later.x - 6)
            compare(ring.y, later.y - 6)
            compare(ring.width, later.width + 12)
            compare(child(page, "tourNotShown").visible, false)
        }

        function test_invisibleAnchorGivesNoCutoutAndTheInfoLine() {
            var page = open(2)
            compare(child(page, "tourRing").visible, false)
            compare(child(page, "tourDimmer").hasCutout, false)
            verify(child(page, "tourNotShown").visible)
            var card = child(page, "tourCard")
            compare(card.y + card.height / 2, page.height / 2)
        }

        function test_clickInTheCutoutStopsAtTheOverlay() {
            var page = open(0)
            var button = child(page, "button")
            tryCompare(child(page, "tourRing"), "visible", true)
            mouseClick(button)
            mouseWheel(button, button.width / 2, button.height / 2, 0, -120)
            compare(page.clicks, 0)
            page.index = -1
            waitForRendering(page)
            mouseClick(button)
            compare(page.clicks, 1)
        }

        function test_contentIsDisabledAndHiddenWhileOpen() {
            var page = open(0)
            var holder = child(page, "button").parent
            compare(holder.enabled, false)
            compare(holder.Accessible.ignored, true)
            page.index = -1
            compare(holder.enabled, true)
            compare(holder.Accessible.ignored, false)
        }

        function test_escapeClosesOnEveryStep() {
            for (var i = 0; i < 3; ++i) {
                var page = open(i)
                tryVerify(function() { return child(page, "tourTitle").activeFocus })
                keyClick(Qt.Key_Escape)
                compare(page.index, -1, "step " + i)
            }
        }

        function test_returnPressesNextAndClosesOnTheLastStep() {
            var page = open(0)
            tryVerify(function() { return child(page, "tourTitle").activeFocus })
            keyClick(Qt.Key_Return)
            compare(page.index, 1)
            tryVerify(function() { return child(page, "tourTitle").activeFocus })
            keyClick(Qt.Key_Enter)
            compare(page.index, 2)
            compare(child(page, "tourNext").text, "Done")
            tryVerify(function() { return child(page, "tourTitle").activeFocus })
            keyClick(Qt.Key_Return)
            compare(page.index, -1)
        }

        function test_cardTextsAndButtons() {
            var page = open(0)
            var back = child(page, "tourBack")
            var next = child(page, "tourNext")
            var close = child(page, "tourClose")
            compare(child(page, "tourStepCount").text, "Step 1 of 3")
            compare(close.Accessible.name, "Close tour")
            compare(back.text, "Skip")
            compare(next.text, "Next")
            mouseClick(next)
            compare(page.index, 1)
            compare(back.text, "Back")
            compare(child(page, "tourStepCount").text, "Step 2 of 3")
            mouseClick(back)
            compare(page.index, 0)
            mouseClick(back)
            compare(page.index, -1, "Skip closes the tour")
        }

        function test_tabReachesTheCardsButtons() {
            var page = open(0)
            tryVerify(function() { return child(page, "tourTitle").activeFocus })
            var reached = {}
            for (var i = 0; i < 6; ++i) {
                keyClick(Qt.Key_Tab)
                var names = ["tourClose", "tourBack", "tourNext"]
                for (var n = 0; n < names.length; ++n)
                    if (child(page, names[n]).activeFocus)
                        reached[names[n]] = true
            }
            verify(reached["tourClose"], "close button")
            verify(reached["tourBack"], "Skip")
            verify(reached["tourNext"], "Next")
        }
    }
}
