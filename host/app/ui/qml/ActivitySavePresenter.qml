import QtQuick
import QtQuick.Dialogs
import Tamberlyn.Host

// One save of the shown report: the system's save dialog, named "Tamberlyn Activity" (the
// dialog adds ".txt"), opened only while the report can still be written; the file is then
// written privately by the model.
Item {
    id: presenter
    required property ActivityModel model
    width: 0
    height: 0

    function save() {
        if (model.beginSave())
            dialog.open()
    }

    FileDialog {
        id: dialog
        objectName: "saveDialog"
        title: "Save Report"
        fileMode: FileDialog.SaveFile
        nameFilters: ["Plain text (*.txt)"]
        defaultSuffix: "txt"
        currentFolder: presenter.model.defaultFolder
        selectedFile: presenter.model.defaultFolder + "/" + presenter.model.defaultFileName
        onAccepted: presenter.model.saveTo(selectedFile)
        onRejected: presenter.model.cancelSave()
    }
}
