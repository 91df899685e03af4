import QtQuick
import Tamberlyn.Design

// Stands in for the shared permissions card until it is on main: what is missing, in a note.
DashCard {
    id: card
    property bool screenAllowed: true
    property bool inputAllowed: true
    title: "Tamberlyn Host needs two things"
    TambNote {
        width: parent.width
        tone: "attention"
        text: (!card.screenAllowed ? "Screen sharing is not allowed yet. " : "")
              + (!card.inputAllowed ? "Control of the keyboard and pointer is not allowed yet." : "")
    }
}
