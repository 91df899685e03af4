import QtQuick
import Tamberlyn.Design
import Tamberlyn.Host

// The Meeting Apps page: the camera and the microphone that lend the device to meeting apps on
// this computer, each with its state and operations and, under it, its notes: the camera's
// approval, removal or problem, and the last result of an operation on it.
Column {
    id: page
    property HostModel host: null
    property NavigationModel nav: null
    property SettingsModel settings: null
    readonly property alias model: apps

    width: parent ? parent.width : implicitWidth
    spacing: 24

    MeetingAppsModel {
        id: apps
        objectName: "meetingAppsModel"
        host: page.host
    }

    SettingsGroup {
        title: "Camera and microphone"
        footer: "In Meet, Zoom or Teams on this computer, choose Tamberlyn Camera and Tamberlyn Microphone. They carry your iPhone's or iPad's camera and voice while it's connected."

        DeviceRow {
            objectName: "cameraComponentRow"
            icon: "video.fill"
            title: "Tamberlyn Camera"
            installed: apps.cameraInstalled
            canChange: apps.canInstallSystemExtensions
            repairLabel: "Check installation"
            outdated: false
            operationWarning: "Checks and activates the camera installation. The same installed version is kept. If the system needs to replace the camera, video in meeting apps can stop; finish any calls first."
            status: apps.rowStatus(installed, outdated, apps.cameraHasProblem)
            onInstall: apps.installCamera()
        }
        Repeater {
            model: apps.cameraNotes
            delegate: TambNote {
                required property var modelData
                required property int index
                objectName: "cameraNote" + index
                width: parent ? parent.width : 0
                tone: modelData.tone
                text: modelData.text
            }
        }
        SettingsDivider {}
        DeviceRow {
            objectName: "microphoneComponentRow"
            icon: "mic.fill"
            title: "Tamberlyn Microphone"
            installed: apps.microphoneInstalled
            canChange: true
            removable: true
            repairLabel: apps.microphoneRepairLabel
            outdated: apps.microphoneOutdated
            operationWarning: "This restarts the sound server and can interrupt sound and microphones in all apps. Finish any calls first. You may need to reopen your meeting app afterward."
            status: apps.rowStatus(installed, outdated)
            onInstall: apps.installMicrophone()
            onRemove: apps.removeMicrophone()
        }

        Repeater {
            model: apps.microphoneNotes
            delegate: TambNote {
                required property var modelData
                required property int index
                objectName: "microphoneNote" + index
                width: parent ? parent.width : 0
                tone: modelData.tone
                text: modelData.text
            }
        }
    }
}
