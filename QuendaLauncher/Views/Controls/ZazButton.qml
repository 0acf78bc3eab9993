import QtQuick
import QtQuick.Templates as T
import Tarnesk.Launcher
import Tarnesk.Skin

// The skin's button, drawn from layered rounded boxes and gradients: normal, hover, pressed,
// keyboard-focus and disabled looks, a primary variant, and the close-cross and minimize-bar
// glyph buttons (any art other than "button"). The look itself comes from ZazButtonLook.
T.Button {
    id: button

    property string art: "button"
    property bool isPrimary: false
    readonly property ZazButtonLook look: zazLook

    implicitWidth: 77
    implicitHeight: 25
    padding: 0
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    font.family: ZazArt.bodyFont
    font.pointSize: 10.125  // 13.5 pixels
    font.weight: Font.Bold
    background: null
    contentItem: null

    ZazButtonLook {
        id: zazLook
        enabled: button.enabled
        pressed: button.pressed
        hovered: button.hovered
        focused: button.activeFocus
        primary: button.isPrimary
        art: button.art
        onFlashStarted: {
            flashTimer.stop()
            flashTimer.start()
        }
    }

    Timer {
        id: flashTimer
        objectName: "flashTimer"
        interval: zazLook.flashInterval
        repeat: false
        onTriggered: {
            stop()
            zazLook.flashElapsed()
        }
    }

    property bool keyPressing: false
    onActiveFocusChanged: activeFocus ? zazLook.focusGained(focusReason) : zazLook.focusLost()
    onFocusReasonChanged: if (activeFocus) zazLook.focusGained(focusReason)
    onPressed: if (!keyPressing) zazLook.pointerPressed()
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            if (zazLook.enterPressed())
                button.clicked()
            event.accepted = true
            return
        }
        if (event.key === Qt.Key_Space)
            keyPressing = true
        event.accepted = false
    }
    Keys.onReleased: (event) => {
        if (event.key === Qt.Key_Space)
            keyPressing = false
        event.accepted = false
    }

    HoverHandler {
        cursorShape: zazLook.handCursor ? Qt.PointingHandCursor : Qt.ArrowCursor
    }

    readonly property real radius: zazLook.cornerRadius
    readonly property real inset: zazLook.inset

    ZazBox {
        objectName: "glow"
        anchors.fill: parent
        anchors.margins: -2.4
        radius: button.radius + 2.4
        fade: zazLook.hoverFade
        color: ZazPalette.glow
        opacity: zazLook.glowOpacity
        ZazBox {
            anchors.fill: parent
            anchors.margins: 1.2
            radius: button.radius + 1.2
            color: ZazPalette.glowRing
        }
    }
    ZazBox {
        objectName: "frame"
        anchors.fill: parent
        radius: button.radius
        gradient: ZazPalette[zazLook.frameFill]
    }
    ZazBox {
        objectName: "hoverFrame"
        anchors.fill: parent
        radius: button.radius
        fade: zazLook.hoverFade
        gradient: ZazPalette.hoverFrame
        opacity: zazLook.hoverOpacity
    }
    ZazBox {
        objectName: "pressedFrame"
        anchors.fill: parent
        radius: button.radius
        fade: zazLook.pressFade
        gradient: ZazPalette.pressedFrame
        opacity: zazLook.pressedOpacity
    }
    ZazBox {
        objectName: "face"
        anchors.fill: parent
        anchors.margins: button.inset
        radius: button.radius - button.inset
        gradient: ZazPalette[zazLook.faceFill]
    }
    ZazBox {
        objectName: "hoverFace"
        anchors.fill: parent
        anchors.margins: button.inset
        radius: button.radius - button.inset
        fade: zazLook.hoverFade
        gradient: ZazPalette[zazLook.hoverFaceFill]
        opacity: zazLook.hoverOpacity
    }
    ZazBox {
        objectName: "pressedFace"
        anchors.fill: parent
        anchors.margins: button.inset
        radius: button.radius - button.inset
        fade: zazLook.pressFade
        gradient: ZazPalette[zazLook.pressedFaceFill]
        opacity: zazLook.pressedOpacity
        clip: true
        // The inner shadow along the top edge of the pressed face.
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            height: Math.min(parent.height, 4.4)
            radius: parent.radius
            gradient: Gradient {
                GradientStop { position: 0; color: "#D0000000" }
                GradientStop { position: 1; color: "#00000000" }
            }
        }
    }
    ZazBox {
        objectName: "sheen"
        anchors.fill: parent
        anchors.margins: button.inset
        radius: button.radius - button.inset
        fade: zazLook.pressFade
        gradient: ZazPalette.sheen
        opacity: zazLook.sheenOpacity
    }

    Item {
        id: content
        objectName: "content"
        anchors.fill: parent
        transform: Translate {
            y: zazLook.contentShift
            Behavior on y { NumberAnimation { duration: zazLook.pressFade } }
        }

        Text {
            objectName: "caption"
            visible: !zazLook.glyph
            anchors.fill: parent
            anchors.leftMargin: 4
            anchors.rightMargin: 4
            anchors.bottomMargin: 0.5
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            // A caption a little too wide for its button shrinks to fit before it is cut.
            fontSizeMode: Text.HorizontalFit
            minimumPointSize: Math.min(7.5, button.font.pointSize)
            elide: Text.ElideRight
            text: button.text
            font: button.font
            color: zazLook.foreground
            style: Text.Raised
            styleColor: "#CA000000"
        }

        // The glyph: a close cross of two strokes, or a minimize bar one unit lower; each over
        // its own shadow one unit down. Round caps reach half the stroke past the ends.
        Item {
            objectName: "glyph"
            visible: zazLook.glyph
            anchors.centerIn: parent
            anchors.verticalCenterOffset: zazLook.closeGlyph ? 0 : 1
            width: 1
            height: 1
            Repeater {
                model: [ { dy: 1, shadow: true }, { dy: 0, shadow: false } ]
                Item {
                    required property var modelData
                    y: modelData.dy
                    Repeater {
                        model: zazLook.closeGlyph ? [45, -45] : [0]
                        Rectangle {
                            required property var modelData
                            readonly property real length: zazLook.closeGlyph ? 6.2 * Math.SQRT2 : 7
                            width: length + 1.6
                            height: 1.6
                            radius: 0.8
                            x: -width / 2
                            y: -height / 2
                            rotation: modelData
                            antialiasing: true
                            color: parent.modelData.shadow ? "#CA000000" : zazLook.foreground
                        }
                    }
                }
            }
        }
    }

    ZazBox {
        objectName: "focusRing"
        anchors.fill: parent
        anchors.margins: -2.2
        radius: button.radius + 2.2
        fade: zazLook.hoverFade
        color: "transparent"
        border.width: 1.1
        border.color: ZazPalette.focusRing
        opacity: zazLook.focusRingOpacity
    }
}
