import QtQuick
import QtQuick.Dialogs

// The app's own file chooser for "Send files…", where no desktop portal answers. Made only when
// needed: its modules are checked first, since the dialog itself cannot recover from a missing one.
FileDialog {
    objectName: "sendFilesDialog"
    fileMode: FileDialog.OpenFiles
    acceptLabel: "Send"
}
