import QtQuick
import QtQuick.Controls.Basic
import Tamberlyn.Design
import Tamberlyn.Host

// The main window's home page: the greeting and one line on whether this computer is ready,
// missing permissions, the session, then the pairing panel (nothing paired yet, or pairing on
// request) or the grid of paired devices. With nothing paired it opens a code by itself, never
// while a tour runs.
Item {
    id: page
    objectName: "dashboard"
    required property HostModel host
    required property NavigationModel nav
    property WindowManager shell: null
    readonly property DashboardModel dash: model

    readonly property bool showsPairing: model.noDevicesAndNoTrustProblem || nav.pairing
    readonly property bool tourRunning: nav.tourStep >= 0

    // Only while the page is on screen (not behind the onboarding).
    function startPairingIfNeeded() {
        if (page.visible)
            model.startPairingIfNeeded(page.tourRunning)
    }
    function devicesChanged() {
        if (model.deviceCount === 0)
            startPairingIfNeeded()
        else if (model.lastPairedDeviceName !== "")
            nav.pairing = false
    }

    DashboardModel {
        id: model
        objectName: "dashboardModel"
        host: page.host
        shown: page.visible && page.Window.window !== null && page.Window.window.visible
    }

    // Once the page's slot decided whether it shows.
    Component.onCompleted: Qt.callLater(page.startPairingIfNeeded)
    onVisibleChanged: if (visible) startPairingIfNeeded()
    Connections {
        target: model
        function onInvitationChanged() { page.startPairingIfNeeded() }
        function onPairedListChanged() { page.devicesChanged() }
    }
    Connections {
        target: page.nav
        function onTourChanged() {
            if (page.nav.tourStep < 0)
                page.startPairingIfNeeded()
        }
    }

    // The arrows and Page keys scroll it wherever the focus is on the page.
    TambScrollArea {
        id: scroll
        objectName: "dashboardScroll"
        anchors.fill: parent
        focus: true
        contentHeight: Math.max(height, outer.implicitHeight)

        Item {
            id: outer
            width: scroll.width
            height: scroll.contentHeight
            // Margins a little tighter than a roomier desktop's, so a connected device's card
            // and tiles fit the default 980x700 window without scrolling.
            readonly property real topMargin: 28
            implicitHeight: column.implicitHeight + topMargin + 20 + help.height + 12

            Column {
                id: column
                objectName: "dashboardColumn"
                width: Math.min(680, outer.width - 80)
                anchors.horizontalCenter: parent.horizontalCenter
                // Centred while short, the help link kept at the bottom.
                y: outer.topMargin + Math.max(0, (outer.height - outer.implicitHeight) / 2)
                spacing: 22

                Column {
                    width: parent.width
                    spacing: 12
                    TamberlynMark {
                        anchors.horizontalCenter: parent.horizontalCenter
                        size: 64
                    }
                    Text {
                        objectName: "greeting"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: TambGreeting.now + "."
                        font.family: TambType.family
                        font.pixelSize: 36
                        font.bold: true
                        color: TambTheme.current.ink
                    }
                    TambStatus {
                        objectName: "statusHeader"
                        anchors.horizontalCenter: parent.horizontalCenter
                        kind: model.statusKind
                        label: model.statusLabel
                        pixelSize: TambType.title3
                    }
                    // Ready, but not to be found by browsing: what to do about it.
                    Text {
                        objectName: "discoveryHint"
                        visible: model.statusHint !== ""
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: Math.min(parent.width, 560)
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: model.statusHint
                        font.family: TambType.family
                        font.pixelSize: TambType.subheadline
                        color: TambTheme.current.inkSecondary
                    }
                }

                PermissionsCard {
                    objectName: "dashboardPermissions"
                    width: parent.width
                    visible: !bothAllowed
                    host: page.host
                }

                SessionCard {
                    objectName: "sessionCard"
                    width: parent.width
                    visible: model.sessionActive
                    dash: model
                    shell: page.shell
                }

                TambNote {
                    objectName: "pairedNote"
                    width: parent.width
                    visible: model.lastPairedDeviceName !== "" && !page.showsPairing
                    tone: "good"
                    text: model.lastPairedDeviceName
                          + " is paired. It can connect whenever Tamberlyn Host is running."
                }

                // The panel carries both the devices and the pair anchors of the tour.
                Item {
                    width: parent.width
                    height: pairingPanel.implicitHeight
                    visible: page.showsPairing
                    TambTour.anchor: "host.devices"
                    PairingPanel {
                        id: pairingPanel
                        objectName: "pairingPanel"
                        anchors.fill: parent
                        TambTour.anchor: "host.pair"
                        dash: model
                        nav: page.nav
                        canCancel: !model.noDevicesAndNoTrustProblem
                    }
                }

                Column {
                    objectName: "devicesSection"
                    width: parent.width
                    visible: !page.showsPairing
                    spacing: 12
                    TambTour.anchor: "host.devices"
                    Text {
                        text: "Your devices"
                        font.family: TambType.family
                        font.pixelSize: TambType.headline
                        font.weight: Font.DemiBold
                        color: TambTheme.current.inkSecondary
                    }
                    TambNote {
                        objectName: "trustProblem"
                        width: parent.width
                        visible: model.trustProblem !== ""
                        tone: "attention"
                        text: model.trustProblem
                    }
                    TambPill {
                        objectName: "trustTryAgainButton"
                        visible: model.trustProblem !== ""
                        enabled: !model.trustStoreBusy
                        compact: true
                        text: model.trustStoreBusy ? "Working…" : "Try Again"
                        onClicked: model.retryTrustStore()
                    }
                    Grid {
                        id: grid
                        objectName: "deviceGrid"
                        width: parent.width
                        columns: 2
                        columnSpacing: 14
                        rowSpacing: 14
                        readonly property real cellWidth: (width - columnSpacing) / 2
                        Repeater {
                            model: page.dash.devices
                            delegate: DeviceTile {
                                required property var modelData
                                objectName: "deviceTile:" + modelData.name
                                device: modelData
                                width: grid.cellWidth
                            }
                        }
                        DashboardPairTile {
                            objectName: "pairTile"
                            width: grid.cellWidth
                            TambTour.anchor: "host.pair"
                            onClicked: page.nav.beginPairing()
                        }
                    }
                }
            }

            T_HelpLink {
                id: help
            }
        }
    }

    component T_HelpLink: TambLink {
        objectName: "helpLink"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 12
        symbol: "questionmark.circle"
        text: "Need help getting started?"
        pixelSize: TambType.callout
        onClicked: page.nav.showTourStep(0)
    }

    // "Scroll for more" while the column runs below the window's edge; clicks pass through.
    Rectangle {
        id: hint
        objectName: "scrollHint"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 8
        visible: scroll.contentHeight - scroll.contentY > scroll.height + 1
        width: hintRow.implicitWidth + 24
        height: hintRow.implicitHeight + 16
        radius: height / 2
        color: TambTheme.current.fillGlassStrong
        Row {
            id: hintRow
            anchors.centerIn: parent
            spacing: 4
            TambSymbol {
                anchors.verticalCenter: parent.verticalCenter
                name: "chevron.down"
                size: TambType.caption
                color: TambTheme.current.inkSecondary
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "Scroll for more"
                font.family: TambType.family
                font.pixelSize: TambType.caption
                color: TambTheme.current.inkSecondary
            }
        }
    }

    TambCornerOverlay {
        TambIconButton {
            objectName: "settingsButton"
            systemImage: "gearshape"
            label: "Settings"
            TambTour.anchor: "host.settings"
            TambToolTip {
                visible: parent.hovered
                text: "Settings (Ctrl+,)"
            }
            // Ends any tour first and opens the section last shown, with no history.
            onClicked: page.nav.openSettings("")
        }
    }
}
