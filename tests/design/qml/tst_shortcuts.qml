import QtQuick
import QtTest
import Tamberlyn.Design

// Escape and Return in a window with a page, a sheet over it and a tour over both, the focus in
// a text field of the page: the innermost shown owner answers, and nothing behind a sheet or the
// tour hears either key.
Item {
    id: root
    width: 600
    height: 400

    Component {
        id: windowComponent
        Item {
            id: page
            anchors.fill: parent
            property int pageEscapes: 0
            property int fieldReturns: 0
            property int sheetEscapes: 0
            property int sheetReturns: 0
            property int pageKeys: 0
            property alias sheetShown: sheet.visible
            property alias tourIndex: tour.index

            TambGuidedTour {
                id: tour
                anchors.fill: parent
                steps: [{ id: "x", title: "One", detail: "", symbol: "qrcode" },
                        { id: "y", title: "Two", detail: "", symbol: "qrcode" }]

                Item {
                    anchors.fill: parent
                    ShortcutScope {
                        objectName: "pageScope"
                        onEscapePressed: page.pageEscapes++
                    }
                    TextInput {
                        id: field
                        objectName: "field"
                        width: 200
                        height: 30
                        focus: true
                        onAccepted: page.fieldReturns++
                        Keys.onEscapePressed: page.pageKeys++
                    }
                    Rectangle {
                        id: sheet
                        objectName: "sheet"
                        visible: false
                        anchors.centerIn: parent
                        width: 300
                        height: 200
                        ShortcutScope {
                            level: ShortcutScope.Sheet
                            onEscapePressed: { page.sheetEscapes++; sheet.visible = false }
                        }
                    }
                }
            }
        }
    }

    TestCase {
        name: "ShortcutScope"
        when: windowShown

        function make() {
            var page = createTemporaryObject(windowComponent, root)
            waitForRendering(page)
            var field = findChild(page, "field")
            field.forceActiveFocus()
            tryVerify(function() { return field.activeFocus })
            return page
        }

        function test_pageTakesEscapeAndPassesReturnToTheFocusedField() {
            var page = make()
            keyClick(Qt.Key_Escape)
            compare(page.pageEscapes, 1)
            compare(page.pageKeys, 0, "the page's scope answers before the focused field")
            keyClick(Qt.Key_Return)
            compare(page.fieldReturns, 1)
            keyClick(Qt.Key_Enter, Qt.KeypadModifier)
            compare(page.fieldReturns, 2)
            // With a modifier the key is not ours.
            keyClick(Qt.Key_Escape, Qt.ShiftModifier)
            compare(page.pageEscapes, 1)
            compare(page.pageKeys, 1)
        }

        function test_sheetKeepsBothKeysFromThePage() {
            var page = make()
            page.sheetShown = true
            keyClick(Qt.Key_Return)
            compare(page.fieldReturns, 0, "Return in a sheet never reaches the page")
            keyClick(Qt.Key_Escape)
            compare(page.sheetEscapes, 1)
            compare(page.pageEscapes, 0)
            compare(page.sheetShown, false)
            keyClick(Qt.Key_Escape)
            compare(page.pageEscapes, 1)
        }

        function test_tourAnswersFirstThenTheSheetThenThePage() {
            var page = make()
            page.sheetShown = true
            page.tourIndex = 0
            keyClick(Qt.Key_Return)
            compare(page.tourIndex, 1)
            compare(page.fieldReturns, 0)
            keyClick(Qt.Key_Escape)
            compare(page.tourIndex, -1)
            compare(page.sheetEscapes, 0)
            keyClick(Qt.Key_Escape)
            compare(page.sheetEscapes, 1)
            keyClick(Qt.Key_Escape)
            compare(page.pageEscapes, 1)
        }
    }
}
