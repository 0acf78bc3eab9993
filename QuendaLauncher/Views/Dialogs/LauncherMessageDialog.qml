import QtQuick
import QtQuick.Window
import QtQuick.Templates as T
import Tarnesk.Launcher
import Tarnesk.Skin

// The launcher's message dialog: a borderless 348 x 275 window whose content is the 390 x 308
// skin canvas scaled uniformly. It binds to its dialog object (LauncherMessageDialog), which
// holds the translated texts, says which icon and buttons show and takes the clicks.
Window {
    id: window

    required property QtObject dialog

    objectName: "messageDialog"
    title: dialog.dialogTitle
    width: 348
    height: 275
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    flags: Qt.Dialog | Qt.FramelessWindowHint
    color: "#00FFFFFF"

    readonly property color ink: "#FFFAE8A2"

    function escaped(plain) {
        return plain.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/\n/g, "<br>")
    }

    component PathIcon: Item {
        id: icon
        property color colour
        property string svg
        y: 1
        width: 16
        height: 16
        // Drawn at four times the size and filtered down, so that it stays smooth when scaled.
        Canvas {
            width: 64
            height: 64
            scale: 16 / 64
            transformOrigin: Item.TopLeft
            smooth: true
            antialiasing: true
            onPaint: {
                const context = getContext("2d")
                context.reset()
                context.scale(width / 24, height / 24)
                context.fillStyle = icon.colour
                context.path = icon.svg
                context.fill()
            }
        }
    }

    Item {
        id: canvas
        width: 390
        height: 308
        transformOrigin: Item.TopLeft
        scale: Math.min(window.width / width, window.height / height)

        Image {
            anchors.fill: parent
            source: ZazArt.source("update-bg.png")
            smooth: true
            mipmap: true
        }

        MouseArea {
            objectName: "TitleBar"
            x: 30
            y: 28
            width: 300
            height: 64
            acceptedButtons: Qt.LeftButton
            onPressed: window.dialog.titleBarPressed()
        }

        Text {
            objectName: "titleText"
            x: 60
            y: 64
            width: 270
            height: 24
            text: window.dialog.dialogTitle
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            color: window.ink
            font.family: ZazArt.headingFont
            font.pointSize: 12.75  // 17 pixels
            font.weight: Font.Bold
            font.capitalization: Font.SmallCaps
            style: Text.Raised
            styleColor: "#A0000000"
        }

        ZazButton {
            objectName: "closeButton"
            x: 334
            y: 34
            width: 18
            height: 18
            art: "xbutton"
            onClicked: window.dialog.closeClick()
        }

        Item {
            objectName: "messageArea"
            x: 44
            y: 100
            width: 302
            height: 138

            // The icons: 24-unit paths drawn at 16 x 16, one visible for the dialog's kind.
            PathIcon {
                objectName: "errorIcon"
                visible: window.dialog.isErrorIconVisible
                colour: "#FFF0A070"
                svg: "M12 2C6.48 2 2 6.48 2 12s4.48 10 10 10 10-4.48 10-10S17.52 2 12 2zm1 15h-2v-2h2v2zm0-4h-2V7h2v6z"
            }
            PathIcon {
                objectName: "warningIcon"
                visible: window.dialog.isWarningIconVisible
                colour: "#FFFAE8A2"
                svg: "M12 2 1 21h22L12 2zm1 15h-2v-2h2v2zm0-4h-2V9h2v4z"
            }
            PathIcon {
                objectName: "infoIcon"
                visible: window.dialog.isInfoIconVisible
                colour: "#FFB9A671"
                svg: "M11 7h2v2h-2zm0 4h2v6h-2zm1-9C6.48 2 2 6.48 2 12s4.48 10 10 10 10-4.48 10-10S17.52 2 12 2zm0 18c-4.41 0-8-3.59-8-8s3.59-8 8-8 8 3.59 8 8-3.59 8-8 8z"
            }

            Flickable {
                id: scroller
                objectName: "messageScroller"
                x: 26
                width: parent.width - 26
                height: parent.height
                clip: true
                contentWidth: width
                contentHeight: messageText.height
                flickableDirection: Flickable.VerticalFlick
                boundsBehavior: Flickable.StopAtBounds
                interactive: contentHeight > height

                TextEdit {
                    id: messageText
                    objectName: "messageText"
                    width: scroller.width - (scrollBar.visible ? 10 : 0)
                    // Rich text only for the fixed 17-unit line height; the message itself is escaped.
                    textFormat: TextEdit.RichText
                    text: "<div style=\"line-height: 17px\">" + window.escaped(window.dialog.message) + "</div>"
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    color: window.ink
                    selectionColor: "#8A5A2A12"
                    selectedTextColor: "#FFFFF2CC"
                    font.family: ZazArt.bodyFont
                    font.pointSize: 9.75  // 13 pixels
                    topPadding: 3
                }

                T.ScrollBar.vertical: T.ScrollBar {
                    id: scrollBar
                    objectName: "messageScrollBar"
                    visible: scroller.contentHeight > scroller.height
                    policy: T.ScrollBar.AlwaysOn
                    width: 6
                    contentItem: Rectangle {
                        implicitWidth: 6
                        radius: 3
                        color: "#B0A88B58"
                    }
                    background: Rectangle {
                        radius: 3
                        color: "#50000000"
                    }
                }
            }
        }

        Row {
            objectName: "buttonRow"
            y: 248
            x: 44 + (302 - width) / 2
            height: 25
            spacing: 12

            ZazButton {
                objectName: "affirmativeButton"
                width: 77
                height: 25
                isPrimary: true
                text: window.dialog.affirmativeButtonText
                visible: window.dialog.isYesNoButtonsVisible
                onClicked: window.dialog.yesClick()
            }
            ZazButton {
                objectName: "negativeButton"
                width: 77
                height: 25
                text: window.dialog.negativeButtonText
                visible: window.dialog.isYesNoButtonsVisible
                onClicked: window.dialog.noClick()
            }
            ZazButton {
                objectName: "okButton"
                width: 77
                height: 25
                isPrimary: true
                text: window.dialog.okButtonText
                visible: window.dialog.isOkButtonVisible
                onClicked: window.dialog.okClick()
            }
        }
    }
}
