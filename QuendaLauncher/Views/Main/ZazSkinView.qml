import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Tarnesk.Launcher
import Tarnesk.Skin

// The skinned main view: the patcher skin's background, glow and logo, the drag band that moves
// the window, and the controls of the skin layout (labels, buttons, bars and the side panel) at
// the places the skin view gives them. Everything it shows comes from skin (a ZazSkinView);
// its texts are its own English literals.
Item {
    id: view

    property QtObject skin: null
    readonly property QtObject model: skin ? skin.viewModel : null
    readonly property var controls: skin ? skin.controls : []

    width: 640
    height: 480

    Image {
        objectName: "background"
        anchors.fill: parent
        source: ZazArt.source("main-bg-hd.png")
        fillMode: Image.Stretch
        smooth: true
        mipmap: true
    }

    // A soft light behind the logo: an elliptic radial gradient over the box.
    Canvas {
        objectName: "glow"
        x: 35
        y: 68
        width: 245
        height: 100
        onPaint: {
            const context = getContext("2d")
            context.reset()
            context.save()
            context.scale(1, height / width)
            const radius = width / 2
            const gradient = context.createRadialGradient(radius, radius, 0, radius, radius, radius)
            gradient.addColorStop(0, Qt.rgba(0xC9 / 255, 0xB2 / 255, 0x8D / 255, 0xE0 / 255))
            gradient.addColorStop(0.55, Qt.rgba(0xC9 / 255, 0xB2 / 255, 0x8D / 255, 0xC0 / 255))
            gradient.addColorStop(1, Qt.rgba(0xC9 / 255, 0xB2 / 255, 0x8D / 255, 0))
            context.fillStyle = gradient
            context.fillRect(0, 0, width, width)
            context.restore()
        }
    }

    Image {
        objectName: "logo"
        x: 70
        y: 88
        width: 180
        height: 60
        source: ZazArt.source("tarnesk-logo-website.png")
        fillMode: Image.PreserveAspectFit
        smooth: true
        mipmap: true
    }

    // A left press moves the window: by the window system where it can, else by following the
    // pointer.
    MouseArea {
        id: dragBand
        objectName: "dragBand"
        x: 25
        y: 50
        width: 550
        height: 120
        acceptedButtons: Qt.LeftButton
        property bool following: false
        property point pressedAt
        property point windowAt
        onPressed: (mouse) => {
            const window = view.Window.window
            following = !window.startSystemMove()
            if (following) {
                pressedAt = mapToGlobal(mouse.x, mouse.y)
                windowAt = Qt.point(window.x, window.y)
            }
        }
        onPositionChanged: (mouse) => {
            if (!following)
                return
            const now = mapToGlobal(mouse.x, mouse.y)
            const window = view.Window.window
            window.x = windowAt.x + now.x - pressedAt.x
            window.y = windowAt.y + now.y - pressedAt.y
        }
        onReleased: following = false
    }

    Repeater {
        model: view.controls.filter(control => control.role === "label")
        Text {
            required property var modelData
            readonly property string toolTipText: text
            objectName: modelData.objectName
            x: modelData.x
            y: modelData.y
            width: modelData.width
            height: modelData.height
            text: view.skin ? (view.skin.labels[modelData.name] || "") : ""
            color: modelData.white ? "#FFFFFFFF" : "#FFFAE8A2"
            font.family: ZazArt.bodyFont
            font.pointSize: modelData.fontPixels * 0.75
            font.weight: modelData.bold ? Font.Bold : Font.Normal
            elide: Text.ElideRight
            wrapMode: modelData.wrap ? Text.Wrap : Text.NoWrap
            maximumLineCount: modelData.maxLines
            lineHeightMode: modelData.lineHeight > 0 ? Text.FixedHeight : Text.ProportionalHeight
            lineHeight: modelData.lineHeight > 0 ? modelData.lineHeight : 1
            verticalAlignment: modelData.alignTop ? Text.AlignTop : Text.AlignVCenter
            style: Text.Raised
            styleColor: "#A0000000"
            HoverHandler { id: labelHover }
            ToolTip.visible: labelHover.hovered && toolTipText !== ""
            ToolTip.text: toolTipText
            ToolTip.delay: 500
        }
    }

    Repeater {
        model: view.controls.filter(control => control.role === "button")
        ZazButton {
            id: skinButton
            required property var modelData
            readonly property string name: modelData.name
            readonly property var binding: name === "Play"
                ? { "command": view.skin.playCommand }
                : name === "Update" ? { "command": view.skin.updateCommand }
                                    : (view.skin ? view.skin.secondaryCommands[name] : undefined)
            readonly property QtObject command: binding ? binding.command : null
            readonly property var commandParameter: binding ? binding.parameter : undefined
            readonly property bool ownEnabled: name === "Play" ? view.skin.playEnabled : true
            readonly property string toolTipText: name === "Play" ? view.skin.playToolTip
                : name === "Update" ? view.skin.updateToolTip : modelData.toolTip

            objectName: modelData.objectName
            x: modelData.x
            y: modelData.y
            width: modelData.width
            height: modelData.height
            art: modelData.art
            isPrimary: modelData.primary
            font.pointSize: modelData.fontPixels * 0.75
            text: art !== "button" ? "" : name === "Play" ? "Start"
                : name === "Update" ? view.skin.updateCaption : modelData.caption
            visible: name === "Update" ? view.skin.updateVisible
                : name === "CleanPack" ? view.skin.repairVisible : true
            enabled: ownEnabled && (command ? command.canExecute : true)
            Accessible.name: modelData.accessibleName !== "" ? modelData.accessibleName : text
            ToolTip.visible: hovered && toolTipText !== ""
            ToolTip.text: toolTipText
            ToolTip.delay: 500

            onClicked: {
                if (name === "Exit" || name === "Closebox") {
                    view.Window.window.close()
                } else if (name === "Minimize") {
                    view.Window.window.showMinimized()
                } else if (command && command.canExecute) {
                    if (commandParameter === undefined)
                        command.execute()
                    else
                        command.execute(commandParameter)
                }
            }
        }
    }

    Repeater {
        model: view.controls.filter(control => control.role === "panel")
        ZazSidePanel {
            required property var modelData
            objectName: modelData.objectName
            x: modelData.x
            y: modelData.y
            width: modelData.width
            height: modelData.height
            skin: view.skin
        }
    }

    Repeater {
        model: view.controls.filter(control => control.role === "progress")
        ZazProgress {
            required property var modelData
            objectName: modelData.objectName
            x: modelData.x
            y: modelData.y
            width: modelData.width
            height: modelData.height
            track: modelData.track
            fill: modelData.overall ? ZazPalette.greenFill : ZazPalette.blueFill
            value: view.skin ? (modelData.overall ? view.skin.totalProgress : view.skin.fileProgress) : 0
        }
    }
}
