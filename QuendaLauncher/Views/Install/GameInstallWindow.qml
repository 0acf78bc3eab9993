import QtQuick
import QtQuick.Shapes
import QtQuick.Window
import QtQuick.Controls
import Tarnesk.Launcher
import Tarnesk.Localization
import Tarnesk.Skin

// The first-run game installation window: borderless and transparent, a fixed 640 x 480 canvas
// scaled uniformly to the window. It shows the setup, progress and completion panels of its
// GameInstallViewModel, the stage and two progress bars, and the buttons bound to the view
// model's commands; host (GameInstallWindow) takes the title-bar drag, minimize and close.
Window {
    id: window

    required property QtObject viewModel
    required property QtObject host
    readonly property QtObject vm: viewModel

    objectName: "gameInstallWindow"
    title: tr("Tarnesk Game Setup")
    width: 640
    height: 480
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    flags: Qt.Window | Qt.FramelessWindowHint
    color: "#00FFFFFF"

    readonly property color ink: "#FFFAE8A2"
    readonly property color dim: "#FFB9A671"
    readonly property color warn: "#FFF0A070"

    function tr(english) { return T.t(english, T.revision) }

    Component.onCompleted: {
        x = Screen.virtualX + (Screen.width - width) / 2
        y = Screen.virtualY + (Screen.height - height) / 2
    }

    // Text styles of the window: "zaz" the body, with the title, dim, caps and warn variants.
    component ZazText: Text {
        property bool title: false
        property bool dimmed: false
        property bool caps: false
        color: dimmed ? window.dim : window.ink
        font.family: title ? ZazArt.headingFont : ZazArt.bodyFont
        font.pixelSize: title ? 17 : (dimmed ? 11 : 13)
        font.weight: title || caps ? Font.Bold : Font.Normal
        font.letterSpacing: caps ? 0.5 : 0
        font.capitalization: title ? Font.SmallCaps : Font.MixedCase
    }
    component InfoLabel: ZazText {
        dimmed: true
        caps: true
        topPadding: 2
        bottomPadding: 2
    }
    component InfoValue: ZazText {
        topPadding: 1
        bottomPadding: 1
        elide: Text.ElideRight
    }
    component PrimaryButton: ZazButton {
        x: 38
        y: 303
        width: 157
        height: 96
        isPrimary: true
        font.pixelSize: 22
        property QtObject command: null
        enabled: command !== null && command.canExecute
        onClicked: if (command) command.execute()
    }

    Item {
        id: scaler
        objectName: "scaler"
        anchors.fill: parent
        readonly property real factor: Math.min(width / 640, height / 480)

        Item {
            id: canvas
            objectName: "canvas"
            width: 640
            height: 480
            x: (scaler.width - width * scaler.factor) / 2
            y: (scaler.height - height * scaler.factor) / 2
            scale: scaler.factor
            transformOrigin: Item.TopLeft

            Image {
                anchors.fill: parent
                source: ZazArt.source("main-bg-hd.png")
                smooth: true
                mipmap: true
            }
            // The glow behind the logo, fading from its top left corner to its bottom right.
            Shape {
                x: 35
                y: 68
                width: 245
                height: 100
                ShapePath {
                    strokeWidth: -1
                    fillGradient: LinearGradient {
                        x1: 0; y1: 0; x2: 245; y2: 100
                        GradientStop { position: 0; color: "#E0C9B28D" }
                        GradientStop { position: 0.55; color: "#C0C9B28D" }
                        GradientStop { position: 1; color: "#00C9B28D" }
                    }
                    PathLine { x: 245; y: 0 }
                    PathLine { x: 245; y: 100 }
                    PathLine { x: 0; y: 100 }
                    PathLine { x: 0; y: 0 }
                }
            }
            Image {
                x: 70
                y: 88
                width: 180
                height: 60
                source: ZazArt.source("tarnesk-logo-website.png")
                fillMode: Image.PreserveAspectFit
                smooth: true
                mipmap: true
            }
            MouseArea {
                objectName: "TitleBar"
                x: 25
                y: 50
                width: 550
                height: 120
                acceptedButtons: Qt.LeftButton | Qt.RightButton | Qt.MiddleButton
                onPressed: (mouse) => window.host.titleBarPressed(mouse.button === Qt.LeftButton)
            }
            ZazButton {
                objectName: "minimizeButton"
                x: 578
                y: 51
                width: 18
                height: 18
                art: "minimize_button"
                ToolTip.visible: hovered
                ToolTip.delay: 500
                ToolTip.text: window.tr("Minimize")
                onClicked: window.host.minimizeClick()
            }
            ZazButton {
                objectName: "closeButton"
                x: 598
                y: 51
                width: 18
                height: 18
                art: "xbutton"
                ToolTip.visible: hovered
                ToolTip.delay: 500
                ToolTip.text: window.tr("Close setup")
                onClicked: window.host.closeClick()
            }

            ZazText {
                objectName: "stageLabel"
                x: 44
                y: 191
                width: 150
                height: 15
                caps: true
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
                text: window.tr(window.vm.stageLabel)
            }
            ZazProgressBar {
                objectName: "overallProgress"
                x: 44
                y: 215
                width: 145
                height: 10
                value: window.vm.progressPercent
            }
            ZazProgressBar {
                objectName: "fileProgress"
                x: 44
                y: 228
                width: 145
                height: 10
                isFile: true
                value: window.vm.fileProgressPercent
            }
            ZazText {
                objectName: "sideStatus"
                x: 44
                y: 246
                width: 150
                height: 16
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
                text: window.tr(window.vm.statusText)
                HoverHandler { id: statusHover }
                ToolTip.visible: statusHover.hovered && text !== ""
                ToolTip.delay: 500
                ToolTip.text: text
            }
            ZazText {
                objectName: "sideDetail"
                x: 44
                y: 262
                width: 150
                height: 25
                font.pixelSize: 12
                lineHeightMode: Text.FixedHeight
                lineHeight: 12.5
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                text: window.tr(window.vm.detailText)
                HoverHandler { id: detailHover }
                ToolTip.visible: detailHover.hovered && text !== ""
                ToolTip.delay: 500
                ToolTip.text: text
            }

            PrimaryButton {
                objectName: "installButton"
                text: window.tr("Install")
                ToolTip.visible: hovered
                ToolTip.delay: 500
                ToolTip.text: window.tr("INSTALL GAME")
                visible: window.vm.showSetup
                command: window.vm.startCommand
            }
            PrimaryButton {
                objectName: "pauseButton"
                text: window.tr("Pause")
                visible: window.vm.showPause
                command: window.vm.pauseCommand
            }
            PrimaryButton {
                objectName: "resumeButton"
                text: window.tr("Resume")
                visible: window.vm.showResume
                command: window.vm.resumeCommand
            }
            PrimaryButton {
                objectName: "retryButton"
                text: window.tr("Retry")
                visible: window.vm.showRetry
                command: window.vm.retryCommand
            }
            PrimaryButton {
                objectName: "openButton"
                text: window.tr("Open")
                ToolTip.visible: hovered
                ToolTip.delay: 500
                ToolTip.text: window.tr("OPEN LAUNCHER")
                visible: window.vm.showComplete
                command: window.vm.openLauncherCommand
            }
            ZazButton {
                objectName: "exitButton"
                x: 38
                y: 402
                width: 157
                height: 30
                text: window.tr("Exit")
                onClicked: window.host.closeClick()
            }

            Column {
                objectName: "setupPanel"
                x: 236
                y: 210
                width: 368
                spacing: 4
                visible: window.vm.showSetup

                ZazText {
                    width: parent.width
                    title: true
                    wrapMode: Text.Wrap
                    text: window.tr(window.vm.stageTitle)
                }
                ZazText {
                    objectName: "installPathText"
                    width: parent.width
                    topPadding: 4
                    wrapMode: Text.WrapAnywhere
                    text: window.vm.installPath
                }
                Grid {
                    columns: 2
                    topPadding: 8
                    columnSpacing: 0
                    InfoLabel { width: 110; text: window.tr("INSTALL SIZE") }
                    InfoValue { width: 258; text: window.tr(window.vm.installationSizeText) }
                    InfoLabel { width: 110; text: window.tr("SPACE NEEDED") }
                    InfoValue { width: 258; text: window.tr(window.vm.requiredSpaceText) }
                    InfoLabel { width: 110; text: window.tr("ON DRIVE") }
                    InfoValue {
                        objectName: "availableSpaceText"
                        width: 258
                        text: window.tr(window.vm.availableSpaceText)
                    }
                }
                ZazText {
                    objectName: "setupStatus"
                    width: parent.width
                    topPadding: 10
                    wrapMode: Text.Wrap
                    text: window.tr(window.vm.statusText)
                }
                ZazText {
                    width: parent.width
                    dimmed: true
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                    text: window.tr(window.vm.detailText)
                }
            }

            Column {
                objectName: "progressPanel"
                x: 236
                y: 210
                width: 368
                spacing: 3
                visible: window.vm.showProgress

                ZazText {
                    width: parent.width
                    title: true
                    elide: Text.ElideRight
                    text: window.tr(window.vm.stageTitle)
                }
                Row {
                    spacing: 5
                    topPadding: 3
                    width: parent.width

                    // A 270-degree arc that turns once a second while activity shows.
                    Canvas {
                        id: spinner
                        objectName: "activitySpinner"
                        width: 12
                        height: 12
                        anchors.verticalCenter: parent.verticalCenter
                        visible: window.vm.activitySpinner !== ""
                        antialiasing: true
                        onPaint: {
                            const context = getContext("2d")
                            context.reset()
                            context.strokeStyle = window.ink
                            context.lineWidth = 2
                            context.beginPath()
                            context.arc(6, 6, 5, 0, Math.PI * 1.5, false)
                            context.stroke()
                        }
                        RotationAnimator on rotation {
                            from: 0
                            to: 360
                            duration: 1000
                            loops: Animation.Infinite
                            running: spinner.visible
                        }
                    }
                    // A long status (a failure with its code) wraps rather than leaving the panel.
                    ZazText {
                        id: progressStatus
                        objectName: "progressStatus"
                        width: Math.min(implicitWidth, parent.width - (spinner.visible ? spinner.width + 5 : 0)
                                        - (stallText.text !== "" ? stallText.implicitWidth + 5 : 0))
                        wrapMode: Text.Wrap
                        text: window.tr(window.vm.statusText)
                    }
                    ZazText {
                        id: stallText
                        objectName: "stallText"
                        color: window.warn
                        font.pixelSize: 12
                        anchors.verticalCenter: parent.verticalCenter
                        text: window.tr(window.vm.stallText)
                    }
                }
                // A failure's instruction needs more than one line; a file name takes one.
                ZazText {
                    objectName: "progressDetail"
                    width: parent.width
                    dimmed: true
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                    text: window.tr(window.vm.detailText)
                }
                Grid {
                    columns: 2
                    topPadding: 4
                    component ProgressLabel: ZazText {
                        width: 140
                        dimmed: true
                        caps: true
                        topPadding: 3
                        bottomPadding: 3
                    }
                    component ProgressValue: ZazText {
                        width: 228
                        topPadding: 2
                        bottomPadding: 2
                        elide: Text.ElideRight
                    }
                    ProgressLabel { text: window.tr("OVERALL PROGRESS") }
                    ProgressValue {
                        objectName: "percentText"
                        font.weight: Font.Bold
                        text: window.vm.progressPercent + "%"
                    }
                    ProgressLabel { text: window.tr(window.vm.transferLabel) }
                    ProgressValue { objectName: "transferredText"; text: window.tr(window.vm.transferredText) }
                    ProgressLabel { text: window.tr("SPEED") }
                    ProgressValue { objectName: "speedText"; text: window.tr(window.vm.speedText) }
                    ProgressLabel { text: window.tr(window.vm.etaLabel) }
                    ProgressValue { objectName: "etaText"; text: window.tr(window.vm.etaText) }
                }
            }

            Column {
                objectName: "completionPanel"
                x: 236
                y: 210
                width: 368
                spacing: 6
                visible: window.vm.showComplete

                ZazText {
                    width: parent.width
                    title: true
                    text: window.tr(window.vm.completionTitle)
                }
                ZazText {
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: window.tr("The complete game client has been downloaded, installed, and verified.")
                }
                ZazText {
                    objectName: "completionSummary"
                    width: parent.width
                    topPadding: 6
                    wrapMode: Text.Wrap
                    color: "white"
                    font.pixelSize: 14
                    font.weight: Font.Bold
                    text: window.tr(window.vm.completionSummary)
                }
            }
        }
    }
}
