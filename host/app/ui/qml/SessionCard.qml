import QtQuick
import QtQuick.Controls.Basic
import Tamberlyn.Design
import Tamberlyn.Host

// The device using this computer now: who and since when, what arrives and what it receives,
// file transfers, the camera window, sending files (chosen or dropped here) and Disconnect.
Item {
    id: card
    required property DashboardModel dash
    // Opens the camera window; absent in views without one.
    property WindowManager shell: null
    property bool usesMaterial: true

    implicitWidth: 600
    implicitHeight: column.implicitHeight + 28

    // Why files cannot be chosen here, when no chooser can open; cleared by the next try.
    property string chooserProblem: ""
    // The app's own dialog keeps the folder last looked at; it starts in the documents.
    property bool chooserOpened: false

    // The desktop's file chooser, else the app's own; neither runs its own event loop, where the
    // host's main-queue work would run inside it.
    function chooseFilesToSend() {
        const window = card.Window.window
        if (window) {
            window.raise()
            window.requestActivate()
        }
        card.chooserProblem = ""
        chooser.open(window, card.dash.chooseFilesTitle, "Send")
    }

    function openBuiltInChooser() {
        if (!chooser.builtInDialogLoads()) {
            card.chooserProblem = "Files can't be chosen here: the file chooser needs the package "
                    + "qml6-module-qt-labs-folderlistmodel. Drop files on this card instead."
            return
        }
        dialogLoader.active = true
        const dialog = dialogLoader.item
        if (!dialog) {
            card.chooserProblem = "The file chooser could not open. Drop files on this card instead."
            return
        }
        dialog.title = card.dash.chooseFilesTitle
        dialog.parentWindow = card.Window.window
        if (!card.chooserOpened) {
            dialog.currentFolder = chooser.startFolder()
            card.chooserOpened = true
        }
        dialog.open()
    }

    FileChooser {
        id: chooser
        objectName: "sendFilesChooser"
        onChosen: urls => card.dash.sendFiles(urls)
        onUnavailable: card.openBuiltInChooser()
    }

    Loader {
        id: dialogLoader
        active: false
        source: "SendFilesDialog.qml"
    }

    Connections {
        target: dialogLoader.item
        function onAccepted() { card.dash.sendFiles(dialogLoader.item.selectedFiles) }
    }

    TambGlass {
        anchors.fill: parent
        radius: 18
        strong: false
        elevated: true
        usesMaterial: card.usesMaterial
    }

    // Any number of local files, in order; every drop is taken and nothing lights up.
    DropArea {
        objectName: "sendDropArea"
        anchors.fill: parent
        keys: ["text/uri-list"]
        onDropped: (drop) => {
            card.dash.sendFiles(drop.urls)
            drop.accept(Qt.CopyAction)
        }
    }

    component Line: Item {
        property string kind
        property string title
        property string value
        width: parent ? parent.width : 0
        implicitHeight: lineStatus.implicitHeight + 12
        TambStatus {
            id: lineStatus
            y: 6
            kind: parent.kind
            label: parent.title
            pixelSize: TambType.caption
        }
        Text {
            objectName: "value"
            anchors.verticalCenter: lineStatus.verticalCenter
            anchors.right: parent.right
            width: Math.min(implicitWidth, parent.width - lineStatus.implicitWidth - 12)
            horizontalAlignment: Text.AlignRight
            text: parent.value
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            maximumLineCount: 1
            font.family: TambType.family
            font.pixelSize: TambType.caption
            color: TambTheme.current.inkSecondary
        }
    }
    component Divider: Rectangle {
        width: parent ? parent.width : 0
        height: 1
        color: TambTheme.current.fillHairline
    }

    Column {
        id: column
        x: 14
        y: 14
        width: parent.width - 28
        spacing: 12

        Row {
            width: parent.width
            spacing: 12
            TambIconTile {
                anchors.verticalCenter: parent.verticalCenter
                systemImage: card.dash.sessionSymbol
                tint: "moon"
                size: 38
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 38 - disconnectButton.width - 24
                spacing: 2
                Text {
                    objectName: "sessionDevice"
                    width: parent.width
                    text: card.dash.sessionDevice
                    textFormat: Text.PlainText
                    // A long name takes a second line in a narrow card (the tray's) before it
                    // is shortened.
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    font.family: TambType.family
                    font.pixelSize: TambType.headline
                    font.weight: Font.DemiBold
                    color: TambTheme.current.ink
                }
                Text {
                    width: parent.width
                    elide: Text.ElideRight
                    text: card.dash.sessionSince
                    font.family: TambType.family
                    font.pixelSize: TambType.caption
                    color: TambTheme.current.inkSecondary
                }
            }
            TambPill {
                id: disconnectButton
                objectName: "disconnectButton"
                anchors.verticalCenter: parent.verticalCenter
                compact: true
                text: "Disconnect"
                usesMaterial: card.usesMaterial
                onClicked: card.dash.disconnectSession()
            }
        }

        Column {
            objectName: "statusRows"
            width: parent.width
            Line {
                objectName: "cameraRow"
                kind: card.dash.cameraKind
                title: "Device camera"
                value: card.dash.cameraValue
            }
            Divider {}
            Line {
                objectName: "microphoneRow"
                kind: card.dash.microphoneKind
                title: "Device microphone"
                value: card.dash.microphoneValue
            }
            Divider {}
            Line {
                objectName: "soundRow"
                kind: card.dash.returnAudio ? "good" : "off"
                title: "Computer sound"
                value: card.dash.returnAudio ? "On the device" : "Off"
            }
            Divider { visible: card.dash.quality !== "" }
            Line {
                objectName: "pictureRow"
                visible: card.dash.quality !== ""
                kind: card.dash.qualityLimited ? "attention" : "good"
                title: "Picture"
                value: card.dash.quality
            }
            Divider { visible: card.dash.screenLine !== "" }
            Line {
                objectName: "screenRow"
                visible: card.dash.screenLine !== ""
                kind: "good"
                title: "Screen"
                value: card.dash.screenLine
            }
            Divider { visible: card.dash.clipboardLine !== "" }
            Line {
                objectName: "clipboardRow"
                visible: card.dash.clipboardLine !== ""
                kind: "good"
                title: "Clipboard"
                value: card.dash.clipboardLine
            }
        }

        Row {
            objectName: "fileNote"
            visible: card.dash.fileNote !== ""
            width: parent.width
            spacing: 8
            TambStatus {
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - (showButton.visible ? showButton.width + 8 : 0)
                kind: card.dash.fileNoteProblem ? "attention" : "good"
                label: card.dash.fileNote
                pixelSize: TambType.caption
            }
            TambPill {
                id: showButton
                objectName: "showFileButton"
                anchors.verticalCenter: parent.verticalCenter
                visible: card.dash.fileNoteCanShow
                compact: true
                text: "Show"
                usesMaterial: card.usesMaterial
                onClicked: card.dash.revealFileNote()
            }
        }

        // The separate screen asked for could not be made: the device sees this computer's own.
        TambStatus {
            objectName: "screenFallbackNote"
            visible: card.dash.screenNote !== ""
            width: parent.width
            kind: "attention"
            label: card.dash.screenNote
            pixelSize: TambType.caption
        }

        Row {
            objectName: "chooserProblem"
            visible: card.chooserProblem !== ""
            width: parent.width
            TambStatus {
                width: parent.width
                kind: "attention"
                label: card.chooserProblem
                pixelSize: TambType.caption
            }
        }

        // The buttons, then the switch at the trailing edge; in a narrow card (the tray's
        // panel) the switch takes its own line.
        Item {
            id: actions
            readonly property bool narrow: width < cameraButton.width + sendButton.width
                                                 + micSwitch.implicitWidth + 24
            width: parent.width
            height: narrow ? cameraButton.height + 8 + micSwitch.implicitHeight
                           : Math.max(cameraButton.height, micSwitch.implicitHeight)
            TambPill {
                id: cameraButton
                objectName: "showCameraButton"
                y: actions.narrow ? 0 : (actions.height - height) / 2
                compact: true
                text: "Show camera"
                usesMaterial: card.usesMaterial
                onClicked: if (card.shell) card.shell.open("camera")
            }
            TambPill {
                id: sendButton
                objectName: "sendFilesButton"
                x: cameraButton.width + 8
                y: cameraButton.y
                compact: true
                text: "Send files…"
                usesMaterial: card.usesMaterial
                TambToolTip {
                    visible: parent.hovered
                    text: "Or drop files on this card. They arrive on the device in Files › Tamberlyn › From Mac."
                }
                onClicked: card.chooseFilesToSend()
            }
            Switch {
                id: micSwitch
                objectName: "hearMicSwitch"
                anchors.right: parent.right
                y: actions.narrow ? cameraButton.height + 8 : (actions.height - height) / 2
                text: "Hear the mic here"
                checked: card.dash.monitorMicrophone
                // Playback starting or stopping: the thumb breathes, and a press still counts.
                readonly property bool busy: card.dash.monitorMicrophoneBusy
                Accessible.description: busy ? "Working…" : ""
                // Shows only what the host publishes: a playback that failed goes back off.
                onToggled: {
                    card.dash.monitorMicrophone = checked
                    checked = Qt.binding(function() { return card.dash.monitorMicrophone })
                }
                font.family: TambType.family
                font.pixelSize: TambType.caption
                padding: 0
                // A mini switch in the accent colour.
                indicator: Rectangle {
                    x: 0
                    y: (micSwitch.height - height) / 2
                    width: 26
                    height: 15
                    radius: height / 2
                    color: micSwitch.checked ? TambTheme.current.accent : TambTheme.current.fillWell
                    border.width: 1
                    border.color: TambTheme.current.fillHairline
                    Rectangle {
                        x: micSwitch.checked ? parent.width - width - 2 : 2
                        anchors.verticalCenter: parent.verticalCenter
                        width: 11
                        height: 11
                        radius: 5.5
                        color: "white"
                        opacity: 1
                        SequentialAnimation on opacity {
                            running: micSwitch.busy && !TambMotion.reduceMotion
                            loops: Animation.Infinite
                            alwaysRunToEnd: true
                            NumberAnimation { to: 0.45; duration: 450; easing.type: Easing.InOutQuad }
                            NumberAnimation { to: 1; duration: 450; easing.type: Easing.InOutQuad }
                        }
                    }
                }
                contentItem: Text {
                    leftPadding: micSwitch.indicator.width + 6
                    text: micSwitch.text
                    font: micSwitch.font
                    color: TambTheme.current.inkSecondary
                    verticalAlignment: Text.AlignVCenter
                }
            }
        }

        // Why the device's mic does not play here, beside the switch that went back off.
        TambStatus {
            objectName: "hearMicProblem"
            visible: card.dash.monitorMicrophoneProblem !== ""
            width: parent.width
            kind: "bad"
            label: card.dash.monitorMicrophoneProblem
            pixelSize: TambType.caption
        }
    }
}
