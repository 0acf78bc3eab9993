import QtQuick
import QtQuick.Controls
import QtQuick.Shapes
import QtQuick.Window
import Tarnesk.Launcher
import Tarnesk.Localization
import Tarnesk.Skin

// The launcher's setup window: borderless and transparent, a fixed 640 x 480 canvas scaled
// uniformly to the window, with the skin's background and logo, the title bar that moves it, and
// the three panels of setup (folder form, installing, installed), of which the setup state shows
// one. setup is its LauncherInstallWindow; every control calls its handlers there.
Window {
    id: window
    objectName: "launcherInstallWindow"

    required property QtObject setup

    title: tr("Tarnesk Launcher Setup")
    width: 640
    height: 480
    flags: Qt.Window | Qt.FramelessWindowHint
    color: "#00FFFFFF"

    function tr(english) { return T.t(english, T.revision) }

    Component.onCompleted: {
        x = Screen.virtualX + (Screen.width - width) / 2
        y = Screen.virtualY + (Screen.height - height) / 2
    }

    readonly property color ink: "#FFFAE8A2"
    readonly property color dimInk: "#FFB9A671"
    readonly property color warnInk: "#FFF0A070"

    // The window's text classes: zaz (ink, body font, 13), with title, dim, caps, warn and slot.
    component ZazText: Text {
        property bool isTitle: false
        property bool isDim: false
        property bool isCaps: false
        property bool isWarn: false
        property bool isSlot: false
        property real pixels: isTitle ? 17 : isDim ? 11 : 13
        color: isWarn ? window.warnInk : isDim ? window.dimInk : window.ink
        font.family: isTitle ? ZazArt.headingFont : ZazArt.bodyFont
        font.pointSize: pixels * 0.75
        font.weight: isTitle || isCaps ? Font.Bold : Font.Normal
        font.letterSpacing: isCaps ? 0.5 : 0
        elide: isSlot ? Text.ElideRight : Text.ElideNone
        verticalAlignment: isSlot ? Text.AlignVCenter : Text.AlignTop
        style: Text.Raised
        styleColor: "#A0000000"
    }

    component ZazTip: ToolTip {
        delay: 500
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
                fillMode: Image.Stretch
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

            // A left press moves the window: by the window system where it can, else by
            // following the pointer.
            MouseArea {
                objectName: "TitleBar"
                x: 25
                y: 50
                width: 550
                height: 120
                acceptedButtons: Qt.LeftButton
                property bool following: false
                property point pressedAt
                property point windowAt
                onPressed: (mouse) => {
                    following = !window.setup.titleBarPressed()
                    if (following) {
                        pressedAt = mapToGlobal(mouse.x, mouse.y)
                        windowAt = Qt.point(window.x, window.y)
                    }
                }
                onPositionChanged: (mouse) => {
                    if (!following)
                        return
                    const now = mapToGlobal(mouse.x, mouse.y)
                    window.x = windowAt.x + now.x - pressedAt.x
                    window.y = windowAt.y + now.y - pressedAt.y
                }
                onReleased: following = false
            }

            ZazButton {
                objectName: "minimizeButton"
                art: "minimize_button"
                x: 578
                y: 51
                width: 18
                height: 18
                onClicked: window.setup.minimizeClick()
                ZazTip { visible: parent.hovered; text: window.tr("Minimize") }
            }
            ZazButton {
                objectName: "closeButton"
                art: "xbutton"
                x: 598
                y: 51
                width: 18
                height: 18
                onClicked: window.setup.cancelClick()
                ZazTip { visible: parent.hovered; text: window.tr("Cancel") }
            }

            ZazText {
                x: 44
                y: 191
                width: 150
                height: 15
                isSlot: true
                isCaps: true
                text: window.tr("TARNESK SETUP")
            }

            Item {
                id: installForm
                objectName: "InstallForm"
                anchors.fill: parent
                visible: window.setup.setupState === 0

                ZazProgressBar { x: 44; y: 215; width: 145; height: 10; value: 0 }
                ZazProgressBar { x: 44; y: 228; width: 145; height: 10; value: 0; isFile: true }
                ZazText {
                    objectName: "InstallSizeText"
                    x: 44
                    y: 246
                    width: 150
                    height: 16
                    isSlot: true
                    text: window.setup.installSizeText
                }
                ZazButton {
                    objectName: "installButton"
                    isPrimary: true
                    x: 38
                    y: 336
                    width: 157
                    height: 63
                    text: window.tr("Install")
                    onClicked: window.setup.confirmClick()
                }
                ZazButton {
                    objectName: "formCancelButton"
                    x: 38
                    y: 402
                    width: 157
                    height: 30
                    text: window.tr("Cancel")
                    onClicked: window.setup.cancelClick()
                }
                Column {
                    x: 236
                    y: 210
                    width: 368
                    spacing: 4
                    ZazText { width: parent.width; isTitle: true; text: window.tr("Install Tarnesk") }
                    ZazText {
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: window.tr("Choose a folder. The game download starts automatically.")
                    }
                    Item {
                        width: parent.width
                        height: folderCaption.height + 14
                        ZazText {
                            id: folderCaption
                            y: 12
                            width: parent.width
                            isDim: true
                            isCaps: true
                            text: window.tr("Installation folder")
                        }
                    }
                }
                Rectangle {
                    id: pathFrame
                    x: 236
                    y: 282
                    width: 368
                    height: 25
                    radius: 2
                    color: "#FF0B0705"
                    border.width: 1
                    border.color: pathBox.activeFocus ? "#FFFAE8A2" : pathHover.hovered ? "#FFB39552" : "#FF6E5B33"
                    HoverHandler { id: pathHover }
                    TextInput {
                        id: pathBox
                        objectName: "PathBox"
                        anchors.fill: parent
                        anchors.leftMargin: 6
                        anchors.rightMargin: 6
                        verticalAlignment: TextInput.AlignVCenter
                        color: window.ink
                        selectionColor: "#FF806A3A"
                        selectedTextColor: window.ink
                        font.family: ZazArt.bodyFont
                        font.pointSize: 13 * 0.75
                        selectByMouse: true
                        clip: true
                        text: window.setup.pathText
                        onTextEdited: window.setup.pathText = text
                        cursorDelegate: Rectangle {
                            width: 1
                            color: window.ink
                            visible: pathBox.cursorVisible
                        }
                    }
                }
                ZazText {
                    objectName: "InstallErrorText"
                    x: 236
                    y: 314
                    width: 368
                    pixels: 12
                    isWarn: true
                    wrapMode: Text.Wrap
                    visible: window.setup.errorVisible
                    text: window.setup.errorText
                }
                ZazButton {
                    objectName: "browseButton"
                    x: 38
                    y: 303
                    width: 77
                    height: 30
                    text: window.tr("Browse")
                    onClicked: window.setup.browseClick()
                    ZazTip { visible: parent.hovered; text: window.tr("Browse for folder") }
                }
                ZazButton {
                    objectName: "defaultButton"
                    x: 118
                    y: 303
                    width: 77
                    height: 30
                    text: window.tr("Default")
                    onClicked: window.setup.resetClick()
                    ZazTip { visible: parent.hovered; text: window.tr("Use the recommended installation folder") }
                }
            }

            Item {
                id: installingPanel
                objectName: "InstallingPanel"
                anchors.fill: parent
                visible: window.setup.setupState === 1 || window.setup.setupState === 3

                ZazProgressBar {
                    objectName: "InstallProgressBar"
                    x: 44
                    y: 215
                    width: 145
                    height: 10
                    value: window.setup.progressPercent
                }
                ZazText {
                    x: 44
                    y: 246
                    width: 150
                    height: 16
                    isSlot: true
                    text: window.tr("Installing launcher")
                }
                ZazButton {
                    objectName: "installingCancelButton"
                    x: 38
                    y: 402
                    width: 157
                    height: 30
                    text: window.tr("Cancel")
                    onClicked: window.setup.cancelClick()
                    ZazTip { visible: parent.hovered; text: window.tr("CANCEL INSTALLATION") }
                }
                Column {
                    x: 236
                    y: 210
                    width: 368
                    spacing: 4
                    ZazText { width: parent.width; isTitle: true; text: window.tr("Installing launcher") }
                    ZazText {
                        objectName: "InstallStatusText"
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: window.setup.statusText
                    }
                    Item {
                        width: parent.width
                        height: progressRow.height + 10
                        Row {
                            id: progressRow
                            y: 10
                            spacing: 12
                            ZazText {
                                objectName: "InstallProgressText"
                                font.weight: Font.Bold
                                text: window.setup.progressPercent + "%"
                            }
                        }
                    }
                }
            }

            Item {
                id: installedPanel
                objectName: "InstalledPanel"
                anchors.fill: parent
                visible: window.setup.setupState === 2

                ZazProgressBar { x: 44; y: 215; width: 145; height: 10; value: 100 }
                ZazText {
                    x: 44
                    y: 246
                    width: 150
                    height: 16
                    isSlot: true
                    text: window.tr("Launcher installed")
                }
                ZazButton {
                    objectName: "ContinueButton"
                    isPrimary: true
                    x: 38
                    y: 303
                    width: 157
                    height: 96
                    enabled: window.setup.continueEnabled
                    text: window.tr("Retry")
                    onClicked: window.setup.continueClick()
                    ZazTip { visible: parent.hovered; text: window.tr("RETRY DOWNLOAD") }
                }
                ZazButton {
                    objectName: "exitButton"
                    x: 38
                    y: 402
                    width: 157
                    height: 30
                    text: window.tr("Exit")
                    onClicked: window.setup.cancelClick()
                }
                Column {
                    x: 236
                    y: 210
                    width: 368
                    spacing: 4
                    ZazText { width: parent.width; isTitle: true; text: window.tr("Launcher installed") }
                    ZazText {
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: window.tr("The launcher is ready. Retry to start the game download.")
                    }
                    Item {
                        width: parent.width
                        height: installedCaption.height + 12
                        visible: false
                        ZazText {
                            id: installedCaption
                            y: 12
                            isDim: true
                            isCaps: true
                            text: window.tr("INSTALLED TO")
                        }
                    }
                    ZazText {
                        objectName: "InstalledPathText"
                        width: parent.width
                        wrapMode: Text.Wrap
                        visible: false
                        text: window.setup.installedPath
                    }
                    Item {
                        width: parent.width
                        height: launchStatus.height + 12
                        ZazText {
                            id: launchStatus
                            objectName: "LaunchStatusText"
                            y: 12
                            width: parent.width
                            wrapMode: Text.Wrap
                            text: window.setup.launchStatus
                        }
                    }
                }
            }
        }
    }
}
