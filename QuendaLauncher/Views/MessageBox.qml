import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Tarnesk.Launcher

// The platform's message box while the user interface runs: a caption, a text and one button.
Window {
    id: box
    objectName: "messageBox"
    property string text: ""
    property bool isError: true

    flags: Qt.Dialog
    modality: Qt.ApplicationModal
    width: 460
    height: Math.max(150, message.implicitHeight + okButton.height + 56)
    color: Theme.surface
    visible: true

    Rectangle {
        id: icon
        x: 16
        y: 16
        width: 28
        height: 28
        radius: 14
        color: box.isError ? Theme.error : Theme.warning
        Text {
            anchors.centerIn: parent
            text: "!"
            color: "#FFFFFF"
            font.bold: true
            font.pixelSize: 18
        }
    }

    Text {
        id: message
        objectName: "messageText"
        anchors.left: icon.right
        anchors.leftMargin: 12
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.top: icon.top
        anchors.topMargin: 4
        text: box.text
        color: Theme.text
        wrapMode: Text.Wrap
        font.pixelSize: 14
    }

    Button {
        id: okButton
        objectName: "okButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        text: "OK"
        onClicked: box.close()
    }
}
