import QtQuick
import QtQuick.Window
import Tarnesk.Launcher
import Tarnesk.Skin

// The skin's pictures where the windows place them, for screenshots: the main background with
// its logo, bars and buttons on the 640 x 480 canvas ("main"), or the settings background with
// the combo box pictures ("settings").
Window {
    id: window
    property string page: "main"
    objectName: "skinArtGallery"
    title: "Skin art"
    width: page === "main" ? 640 : 550
    height: page === "main" ? 480 : 371
    color: "#FF14181D"

    Item {
        anchors.fill: parent
        visible: window.page === "main"

        Image {
            anchors.fill: parent
            source: ZazArt.source("main-bg-hd.png")
            smooth: true
            mipmap: true
        }
        Image {
            x: 70
            y: 88
            width: 180
            height: 60
            fillMode: Image.PreserveAspectFit
            source: ZazArt.source("tarnesk-logo-website.png")
            smooth: true
            mipmap: true
        }
        Text {
            x: 44
            y: 193
            width: 128
            height: 13
            text: "Version 1.4.2"
            color: "#FFFAE8A2"
            font.family: ZazArt.bodyFont
            font.pointSize: 8.25
            verticalAlignment: Text.AlignVCenter
        }
        ZazProgress {
            x: 44
            y: 215
            width: 145
            height: 10
            value: 64
            track: ZazArt.source("progress-unfilled.png")
            fill: ZazPalette.greenFill
        }
        ZazProgress {
            x: 44
            y: 228
            width: 145
            height: 10
            value: 27
            track: ZazArt.source("progress-unfilled.png")
            fill: ZazPalette.blueFill
        }
        Text {
            x: 45
            y: 252
            width: 144
            height: 13
            text: "Downloading 27%"
            color: "#FFFAE8A2"
            font.family: ZazArt.bodyFont
            font.pointSize: 8.25
        }
        Repeater {
            model: [
                { x: 38, y: 302, text: "Update", primary: true }, { x: 38, y: 329, text: "Manual" },
                { x: 38, y: 357, text: "Verify" }, { x: 38, y: 384, text: "Settings" },
                { x: 38, y: 411, text: "Upd.Sets." }, { x: 119, y: 302, text: "Account" },
                { x: 119, y: 329, text: "Website" }, { x: 119, y: 357, text: "Support" },
                { x: 119, y: 384, text: "Discord" }, { x: 119, y: 411, text: "Exit" }
            ]
            ZazButton {
                required property var modelData
                x: modelData.x
                y: modelData.y
                width: 77
                height: 25
                text: modelData.text
                isPrimary: modelData.primary === true
            }
        }
        ZazButton { x: 578; y: 51; width: 18; height: 18; art: "minimize_button" }
        ZazButton { x: 598; y: 51; width: 18; height: 18; art: "xbutton" }
    }

    Item {
        anchors.fill: parent
        visible: window.page === "settings"

        Image {
            anchors.fill: parent
            source: ZazArt.source("video-bg.png")
            smooth: true
            mipmap: true
        }
        Text {
            x: 98
            y: 38
            width: 347
            height: 24
            text: "Settings"
            horizontalAlignment: Text.AlignHCenter
            color: "#FFFAE8A2"
            font.family: ZazArt.headingFont
            font.pointSize: 12.75
            font.weight: Font.Bold
            font.capitalization: Font.SmallCaps
        }
        ZazButton { x: 500; y: 34; width: 18; height: 18; art: "xbutton" }
        Repeater {
            model: [ { y: 150, picture: "combo-bg.png", text: "1280 x 720" },
                     { y: 190, picture: "combo-hover.png", text: "1920 x 1080" } ]
            Item {
                required property var modelData
                x: 75
                y: modelData.y
                width: 190
                height: 28
                Image {
                    anchors.fill: parent
                    source: ZazArt.source(modelData.picture)
                    smooth: true
                }
                Text {
                    x: 8
                    anchors.verticalCenter: parent.verticalCenter
                    text: modelData.text
                    color: "#FFFAE8A2"
                    font.family: ZazArt.bodyFont
                    font.pointSize: 9.75
                }
            }
        }
        Row {
            x: 285
            y: 150
            spacing: 8
            Repeater {
                model: ["button-bg.png", "button-hover.png", "button-clicked.png", "button-disabled.png"]
                Image {
                    required property var modelData
                    width: 40
                    height: 13
                    source: ZazArt.source(modelData)
                }
            }
        }
        Row {
            x: 285
            y: 180
            spacing: 8
            Repeater {
                model: ["xbutton-bg.png", "xbutton-hover.png", "xbutton-clicked.png", "xbutton-disabled.png",
                        "minimize_button-bg.png", "minimize_button-hover.png", "minimize_button-clicked.png",
                        "minimize_button-disabled.png"]
                Image {
                    required property var modelData
                    width: 18
                    height: 18
                    source: ZazArt.source(modelData)
                }
            }
        }
    }
}
