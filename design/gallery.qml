import QtQuick
import Tamberlyn.Design

// Every component of the design system on one page, for people to look at (ui-snap) and for the
// snapshot tests to sample.
Item {
    id: gallery
    width: 1200
    height: 800
    // The guided tour over the gallery: -1 closed, else the step shown.
    property int tourIndex: -1
    readonly property string sampleLink:
        "tamberlyn://pair?h=6E0B3A12-1C2D-4E5F-8A9B-0C1D2E3F4A5B&n=Studio&t=WlpaWlpaWlpaWlpaWlpaWg"

    TambWallpaper {
        objectName: "wallpaper"
    }

    TambGuidedTour {
        id: tour
        objectName: "tour"
        anchors.fill: parent
        index: gallery.tourIndex
        onIndexChanged: gallery.tourIndex = index
        steps: [
            { id: "gallery.appearance", title: "Pick a look", symbol: "sparkles",
              detail: "Ice, Midnight, or whatever the desktop uses." },
            { id: "gallery.pair", title: "Pair a device", symbol: "qrcode",
              detail: "Scan the code with the device's camera to pair it with this computer." },
            { id: "gallery.nowhere", title: "A hidden control", symbol: "info.circle",
              detail: "Steps whose control is not on screen show the card alone." },
        ]

        TambCornerOverlay {
            TambIconButton {
                objectName: "cornerButton"
                systemImage: "gearshape"
                label: "Settings"
            }
        }

        Column {
            x: 32
            y: 28
            spacing: 22

            Row {
                spacing: 24
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: TambGreeting.now
                    font.family: TambType.family
                    font.pixelSize: TambType.title
                    font.bold: true
                    color: TambTheme.current.ink
                }
                TambAppearancePicker {
                    objectName: "picker"
                    TambTour.anchor: "gallery.appearance"
                    selection: TambAppearance.applied
                }
            }

            Row {
                spacing: 12
                TambPill {
                    objectName: "primaryPill"; kind: "primary"; text: "Pair a Device"
                    TambTour.anchor: "gallery.pair"
                }
                TambPill {
                    objectName: "tourPill"; kind: "secondary"; text: "Take the Tour"
                    onClicked: gallery.tourIndex = 0
                }
                TambPill { objectName: "secondaryPill"; kind: "secondary"; text: "Show a New Code" }
                TambPill { kind: "destructive"; text: "Remove" }
                TambPill { objectName: "dangerPill"; kind: "danger"; text: "Uninstall" }
                TambPill { kind: "secondary"; compact: true; text: "Compact" }
                TambPill { kind: "destructive"; compact: true; text: "Clear" }
                TambPill { kind: "primary"; enabled: false; text: "Disabled" }
            }

            Row {
                spacing: 16
                TambPill { kind: "primary"; wide: true; text: "Continue" }
                TambControlSymbol { systemImage: "display"; size: 28 }
                TambControlSymbol { systemImage: "video.fill"; size: 28; symbolState: "active" }
                TambControlSymbol {
                    systemImage: "mic.fill"; size: 28; symbolState: "active"
                    activeTint: TambTheme.current.good
                }
                TambControlSymbol { systemImage: "trash"; size: 28; symbolState: "destructive" }
                TambIconButton { systemImage: "qrcode"; label: "Show the code" }
                TambIconButton { systemImage: "xmark"; label: "Close"; usesMaterial: false }
            }

            Row {
                spacing: 24

                Item {
                    width: 300
                    height: statuses.implicitHeight + 32
                    TambGlass { anchors.fill: parent }
                    Column {
                        id: statuses
                        x: 18
                        y: 16
                        width: parent.width - 36
                        spacing: 8
                        TambStatus { width: parent.width; kind: "good"; label: "Ready for your devices" }
                        TambStatus { width: parent.width; kind: "attention"; label: "Needs attention" }
                        TambStatus { width: parent.width; kind: "bad"; label: "Couldn't start" }
                        TambStatus { width: parent.width; kind: "off"; label: "Off" }
                        TambStatus { width: parent.width; kind: "working"; label: "Installing…" }
                    }
                }

                Item {
                    width: 260
                    height: 166
                    TambGlass { anchors.fill: parent; strong: true; radius: TambTheme.radiusPanel }
                    TambWell {
                        x: 18
                        y: 18
                        width: parent.width - 36
                        height: 56
                        Text {
                            anchors.centerIn: parent
                            text: "QVP6-6OGC-5YHQ"
                            font.family: TambType.family
                            font.pixelSize: 18
                            color: TambTheme.current.ink
                        }
                    }
                    Text {
                        x: 18
                        y: 92
                        width: parent.width - 36
                        text: "Strong glass on a panel radius, a well inside."
                        wrapMode: Text.Wrap
                        font.family: TambType.family
                        font.pixelSize: TambType.callout
                        color: TambTheme.current.inkSecondary
                    }
                }

                Item {
                    width: 200
                    height: 166
                    TambGlass { anchors.fill: parent; elevated: false; radius: 18 }
                    Text {
                        anchors.centerIn: parent
                        text: "Flat glass"
                        font.family: TambType.family
                        font.pixelSize: TambType.headline
                        font.bold: true
                        color: TambTheme.current.ink
                    }
                }

                TambAddTile {
                    title: "Add a Device"
                    subtitle: "Pair a phone, tablet or computer"
                }
            }

            Row {
                spacing: 24

                Column {
                    width: 420
                    spacing: 8
                    TambNote { width: parent.width; tone: "info"; text: "Your devices find this computer on the local network." }
                    TambNote { width: parent.width; tone: "attention"; text: "Screen recording isn't allowed yet. Allow it, then reopen the app; a long note wraps over several lines." }
                    TambNote { width: parent.width; tone: "good"; text: "Tamberlyn Microphone is installed." }
                    TambNote { width: parent.width; tone: "bad"; text: "The camera couldn't be installed." }
                }

                Grid {
                    columns: 4
                    spacing: 14
                    Repeater {
                        model: TambTheme.tints
                        delegate: TambIconTile {
                            required property var modelData
                            systemImage: "ipad.and.iphone"
                            tint: modelData.name
                            size: 40
                        }
                    }
                    TambIconTile { systemImage: "laptopcomputer"; tint: "rose"; size: 40; dimmed: true }
                }

                Column {
                    spacing: 10
                    TambIconTile { systemImage: "lock.shield.fill"; tint: "violet"; size: 64 }
                    TambIconTile { systemImage: "sparkles"; tint: "amber"; size: 28 }
                }
            }
                Row {
                spacing: 24

                Column {
                    spacing: 12
                    Row {
                        spacing: 14
                        TamberlynMark { objectName: "mark"; size: 56 }
                        TamberlynMark { size: 56; monochrome: TambTheme.current.ink }
                        TamberlynAppIcon { objectName: "appIcon"; size: 64 }
                        TamberlynAppIcon { size: 64; rounded: false }
                    }
                    TamberlynWordmark { size: 22 }
                }

                Item {
                    objectName: "splashBox"
                    width: 300
                    height: 180
                    clip: true
                    TambLaunch {
                        anchors.fill: parent
                        title: "Tamberlyn Host"
                        Text {
                            anchors.centerIn: parent
                            text: "Window content"
                            font.family: TambType.family
                            font.pixelSize: TambType.headline
                            color: TambTheme.current.ink
                        }
                    }
                }

                // The pairing panel's white square: its padding is the code's quiet zone.
                Rectangle {
                    objectName: "qrPanel"
                    width: qr.width + 32
                    height: qr.height + 32
                    radius: 14
                    color: "white"
                    Image {
                        id: qr
                        objectName: "qrCode"
                        x: 16
                        y: 16
                        width: 148
                        height: 148
                        smooth: false
                        source: "image://qrcode/" + encodeURIComponent(gallery.sampleLink)
                    }
                }
            }
        }
    }
}
