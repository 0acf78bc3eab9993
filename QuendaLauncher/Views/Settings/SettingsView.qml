import QtQuick
import QtQuick.Window
import QtQuick.Templates as Templates
import Tarnesk.Launcher
import Tarnesk.Localization
import Tarnesk.Skin

// The settings dialog: a borderless 490 x 330 window whose content is the 550 x 371 skin canvas
// of the video settings, scaled uniformly. It shows the game client's presets, resolution,
// display mode and interface scale (when the game is installed), the launcher's presence switch
// and personal invitation link, the status line, and Apply / Cancel. It binds to its
// SettingsViewModel and closes itself after a successful save, on Cancel and on its close cross;
// closing never saves.
Window {
    id: window

    required property QtObject viewModel
    readonly property QtObject game: viewModel.gameSettings

    objectName: "settingsView"
    title: T.t("Settings", T.revision)
    width: 490
    height: 330
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    flags: Qt.Dialog | Qt.FramelessWindowHint
    color: "#00FFFFFF"

    readonly property color ink: "#FFFAE8A2"

    function tr(english) { return T.t(english, T.revision) }

    Connections {
        target: window.viewModel
        function onSaveCompleted() { Qt.callLater(window.close) }
    }

    component Label: Text {
        color: window.ink
        font.family: ZazArt.bodyFont
        font.pixelSize: 13
        verticalAlignment: Text.AlignVCenter
    }

    Item {
        id: canvas
        width: 550
        height: 371
        transformOrigin: Item.TopLeft
        scale: Math.min(window.width / width, window.height / height)

        Image {
            anchors.fill: parent
            source: ZazArt.source("video-bg.png")
            smooth: true
            mipmap: true
        }

        MouseArea {
            objectName: "TitleBar"
            x: 30
            y: 20
            width: 460
            height: 50
            acceptedButtons: Qt.LeftButton
            onPressed: window.startSystemMove()
        }

        Text {
            objectName: "titleText"
            x: 98
            y: 38
            width: 347
            height: 24
            text: window.tr("Settings")
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            color: window.ink
            font.family: ZazArt.headingFont
            font.pixelSize: 17
            font.weight: Font.Bold
            font.capitalization: Font.SmallCaps
            style: Text.Raised
            styleColor: "#A0000000"
        }

        ZazButton {
            objectName: "closeButton"
            x: 500
            y: 34
            width: 18
            height: 18
            art: "xbutton"
            onClicked: window.close()
        }

        Item {
            objectName: "gamePart"
            anchors.fill: parent
            visible: window.viewModel.isGameInstalled

            Label {
                x: 75
                y: 75
                width: 400
                horizontalAlignment: Text.AlignHCenter
                text: window.tr("Quality")
            }

            Row {
                x: 75
                y: 93
                width: 400
                height: 32
                spacing: 10
                ZazButton {
                    objectName: "presetLow"
                    width: (400 - 20) / 3
                    height: 32
                    text: window.tr("Low")
                    enabled: window.game.applyPresetCommand.canExecute
                    onClicked: window.game.applyPresetCommand.execute("0")
                }
                ZazButton {
                    objectName: "presetHigh"
                    width: (400 - 20) / 3
                    height: 32
                    text: window.tr("High")
                    enabled: window.game.applyPresetCommand.canExecute
                    onClicked: window.game.applyPresetCommand.execute("2")
                }
                ZazButton {
                    objectName: "presetMax"
                    width: (400 - 20) / 3
                    height: 32
                    text: window.tr("Max")
                    enabled: window.game.applyPresetCommand.canExecute
                    onClicked: window.game.applyPresetCommand.execute("4")
                }
            }

            Label {
                x: 75
                y: 132
                width: 190
                horizontalAlignment: Text.AlignHCenter
                text: window.tr("Resolution")
            }
            ZazComboBox {
                objectName: "resolutionCombo"
                x: 75
                y: 150
                model: window.game.resolutionOptions
                currentIndex: window.game.resolutionOptions.indexOf(window.game.selectedResolution)
                onActivated: (index) => {
                    window.game.selectedResolution = model[index]
                    // Picking a row sets the index itself; the view model stays its source.
                    currentIndex = Qt.binding(() => window.game.resolutionOptions.indexOf(window.game.selectedResolution))
                }
            }

            Label {
                x: 285
                y: 132
                width: 190
                horizontalAlignment: Text.AlignHCenter
                text: window.tr("Display")
            }
            ZazComboBox {
                objectName: "displayModeCombo"
                x: 285
                y: 150
                model: ["Windowed mode", "Fullscreen"]
                rowText: function (modelData) { return window.tr(modelData) }
                currentIndex: window.game.displayModeIndex
                onActivated: (index) => {
                    window.game.displayModeIndex = index
                    currentIndex = Qt.binding(() => window.game.displayModeIndex)
                }
            }

            Label {
                x: 75
                y: 184
                width: 190
                horizontalAlignment: Text.AlignHCenter
                text: window.tr("Interface scale")
            }
            ZazComboBox {
                id: scaleMode
                objectName: "InterfaceScaleMode"
                x: 75
                y: 202
                Accessible.name: window.tr("Interface scale")
                model: ["Auto", "Manual"]
                rowText: function (modelData) { return window.tr(modelData) }
                currentIndex: window.game.uiScaleModeIndex
                onActivated: (index) => {
                    window.game.uiScaleModeIndex = index
                    currentIndex = Qt.binding(() => window.game.uiScaleModeIndex)
                }

                HoverHandler {
                    id: scaleModeHover
                }
                Templates.ToolTip {
                    id: scaleTip
                    objectName: "InterfaceScaleModeToolTip"
                    visible: scaleModeHover.hovered && !scaleMode.popup.visible
                    delay: 500
                    y: scaleMode.height + 2
                    padding: 4
                    text: window.tr("Applies when the game starts.")
                    contentItem: Text {
                        text: scaleTip.text
                        color: window.ink
                        font.family: ZazArt.bodyFont
                        font.pixelSize: 11
                    }
                    background: Rectangle {
                        color: "#F2100A06"
                        border.color: "#FF8A6E44"
                    }
                }
            }

            Item {
                objectName: "manualScale"
                x: 285
                y: 202
                width: 190
                height: 28
                visible: !window.game.autoUiScale

                Templates.Slider {
                    id: slider
                    objectName: "ManualInterfaceScale"
                    width: parent.width - 44
                    height: parent.height
                    from: 50
                    to: 200
                    stepSize: 1
                    snapMode: Templates.Slider.SnapAlways
                    value: window.game.uiScalePercent
                    Accessible.name: window.tr("Manual interface scale")
                    onMoved: {
                        window.game.uiScalePercent = Math.round(value)
                        value = Qt.binding(() => window.game.uiScalePercent)
                    }
                    Keys.onPressed: (event) => {
                        if (event.key === Qt.Key_PageUp || event.key === Qt.Key_PageDown) {
                            const step = event.key === Qt.Key_PageUp ? 5 : -5
                            value = Math.max(from, Math.min(to, value + step))
                            moved()
                            event.accepted = true
                        }
                    }

                    background: Item {
                        x: slider.leftPadding
                        width: slider.availableWidth
                        height: slider.height
                        Rectangle {
                            y: (parent.height - height) / 2
                            width: parent.width
                            height: 4
                            radius: 2
                            color: "#FF5F4A33"
                            Rectangle {
                                width: slider.visualPosition * parent.width
                                height: parent.height
                                radius: 2
                                color: "#FFB58F51"
                            }
                        }
                    }
                    handle: Rectangle {
                        x: slider.leftPadding + slider.visualPosition * (slider.availableWidth - width)
                        y: (slider.height - height) / 2
                        width: 12
                        height: 12
                        radius: 6
                        color: "#FFDBC184"
                        border.color: "#FF5F4A33"
                    }
                }

                Label {
                    objectName: "uiScaleLabel"
                    x: parent.width - 44
                    width: 44
                    height: parent.height
                    horizontalAlignment: Text.AlignRight
                    text: window.game.uiScaleLabel
                }
            }
        }

        Label {
            objectName: "notInstalledText"
            x: 56
            y: 170
            width: 438
            horizontalAlignment: Text.AlignHCenter
            visible: !window.viewModel.isGameInstalled
            text: window.tr("Game client is not installed.")
        }

        Templates.CheckBox {
            id: presence
            objectName: "presenceCheckBox"
            x: 75
            y: 232
            height: 26
            text: window.tr("Show launcher status in Discord")
            checked: window.viewModel.showLauncherDiscordPresence
            onToggled: {
                window.viewModel.showLauncherDiscordPresence = checked
                checked = Qt.binding(() => window.viewModel.showLauncherDiscordPresence)
            }
            font.family: ZazArt.bodyFont
            font.pixelSize: 13
            spacing: 8
            indicator: Rectangle {
                x: presence.leftPadding
                y: (presence.height - height) / 2
                width: 16
                height: 16
                radius: 2
                color: "#F2100A06"
                border.color: presence.hovered ? "#FFB58F51" : "#FF8A6E44"
                Text {
                    anchors.centerIn: parent
                    visible: presence.checked
                    text: "\u2713"
                    color: window.ink
                    font.pixelSize: 13
                    font.bold: true
                }
            }
            contentItem: Text {
                leftPadding: presence.indicator.width + presence.spacing
                text: presence.text
                font: presence.font
                color: window.ink
                verticalAlignment: Text.AlignVCenter
            }
        }

        Templates.TextField {
            id: link
            objectName: "invitationLinkBox"
            x: 75
            y: 260
            width: 400
            height: 28
            leftPadding: 6
            rightPadding: 6
            topPadding: 3
            bottomPadding: 3
            color: window.ink
            font.family: ZazArt.bodyFont
            font.pixelSize: 13
            verticalAlignment: TextInput.AlignVCenter
            selectByMouse: true
            selectionColor: "#8A5A2A12"
            selectedTextColor: "#FFFFF2CC"
            placeholderText: window.tr("Personal invitation link (optional)")
            placeholderTextColor: "#CC9A8A68"
            Accessible.name: window.tr("Personal invitation link")
            text: window.viewModel.discordInvitationUrl
            onTextEdited: window.viewModel.discordInvitationUrl = text
            background: Rectangle {
                color: "#F2100A06"
                border.color: link.activeFocus ? "#FFB58F51" : "#FF8A6E44"
                border.width: 1
            }

            Text {
                objectName: "PART_Watermark"
                x: link.leftPadding
                y: link.topPadding
                width: link.availableWidth
                height: link.availableHeight
                verticalAlignment: Text.AlignVCenter
                text: link.placeholderText
                font: link.font
                color: link.placeholderTextColor
                elide: Text.ElideRight
                visible: link.length === 0 && link.preeditText.length === 0
            }
        }

        Text {
            id: statusText
            objectName: "statusText"
            x: 56
            y: 291
            width: 438
            horizontalAlignment: Text.AlignHCenter
            text: window.tr(window.viewModel.statusMessage)
            color: "#FFC9B98A"
            font.family: ZazArt.bodyFont
            font.pixelSize: 11
            elide: Text.ElideRight

            // The line has room for one line only; a longer message (a save error with its
            // reason) shows whole in a tip while the pointer rests on the line.
            HoverHandler {
                id: statusHover
            }
            Templates.ToolTip {
                id: statusTip
                objectName: "statusToolTip"
                visible: statusHover.hovered && statusText.truncated
                delay: 300
                // The tip lies outside the scaled canvas: its size is the window's, its place the line's.
                x: (statusText.width - width / canvas.scale) / 2
                y: -height / canvas.scale - 4
                padding: 6
                width: Math.min(statusText.width * canvas.scale,
                                tipText.implicitWidth + leftPadding + rightPadding)
                height: tipText.contentHeight + topPadding + bottomPadding
                text: statusText.text
                contentItem: Text {
                    id: tipText
                    text: statusTip.text
                    color: window.ink
                    font.family: ZazArt.bodyFont
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
                background: Rectangle {
                    color: "#F2100A06"
                    border.color: "#FF8A6E44"
                }
            }
        }

        Row {
            x: 75
            y: 308
            width: 400
            height: 38
            spacing: 20
            ZazButton {
                objectName: "applyButton"
                width: 190
                height: 38
                isPrimary: true
                text: window.tr("Apply")
                enabled: window.viewModel.saveCommand.canExecute
                onClicked: window.viewModel.saveCommand.execute()
            }
            ZazButton {
                objectName: "cancelButton"
                width: 190
                height: 38
                text: window.tr("Cancel")
                onClicked: window.close()
            }
        }
    }
}
