import QtQuick
import QtQuick.Window
import Tarnesk.Launcher
import Tarnesk.Skin

// The skin's controls on the dialog's plate, for tests and screenshots: the text, primary, close
// and minimize buttons in one look ("" leaves them live; "normal", "hover", "pressed",
// "focused", "disabled" set the look's inputs), and the two kinds of progress bar.
Window {
    id: window
    property string look: ""
    objectName: "controlsGallery"
    title: "Skin controls"
    width: 390
    height: 308
    color: "#FF14181D"

    function force(button) {
        const model = button.look
        if (look === "hover") {
            model.hovered = true
        } else if (look === "pressed") {
            model.pressed = true
        } else if (look === "focused") {
            model.focused = true
            model.focusGained(Qt.TabFocusReason)
        }
    }

    Image {
        anchors.fill: parent
        source: ZazArt.source("update-bg.png")
        smooth: true
        mipmap: true
    }

    Text {
        x: 60
        y: 64
        width: 270
        height: 24
        text: window.look === "" ? "Skin Controls" : "Look: " + window.look
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: "#FFFAE8A2"
        font.family: ZazArt.headingFont
        font.pointSize: 12.75
        font.weight: Font.Bold
        font.capitalization: Font.SmallCaps
    }

    Row {
        x: 44
        y: 110
        spacing: 12
        ZazButton {
            id: textButton
            objectName: "textButton"
            text: "Verify"
            enabled: window.look !== "disabled"
            Component.onCompleted: window.force(this)
        }
        ZazButton {
            id: primaryButton
            objectName: "primaryButton"
            text: "Play"
            isPrimary: true
            enabled: window.look !== "disabled"
            Component.onCompleted: window.force(this)
        }
        ZazButton {
            objectName: "closeButton"
            art: "xbutton"
            width: 18
            height: 18
            anchors.verticalCenter: parent.verticalCenter
            enabled: window.look !== "disabled"
            Component.onCompleted: window.force(this)
        }
        ZazButton {
            objectName: "minimizeButton"
            art: "minimize_button"
            width: 18
            height: 18
            anchors.verticalCenter: parent.verticalCenter
            enabled: window.look !== "disabled"
            Component.onCompleted: window.force(this)
        }
    }

    Column {
        x: 44
        y: 160
        spacing: 6
        Repeater {
            model: [0, 35, 100]
            Row {
                required property var modelData
                spacing: 12
                ZazProgressBar { value: modelData; isFile: true }
                ZazProgressBar { value: modelData }
            }
        }
        Row {
            spacing: 12
            ZazProgress {
                objectName: "overallProgress"
                value: 62
                track: ZazArt.source("progress-unfilled.png")
                fill: ZazPalette.greenFill
            }
            ZazProgress {
                objectName: "fileProgress"
                value: 38
                track: ZazArt.source("progress-unfilled.png")
                fill: ZazPalette.blueFill
            }
        }
    }
}
