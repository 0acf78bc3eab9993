import QtQuick
import Tarnesk.Skin

// A text box of the account form in the skin's colours; masked boxes show '*' for every
// character. The placeholder shows while the box is empty.
Rectangle {
    id: box

    property alias text: input.text
    property alias input: input
    property string placeholder: ""
    property bool masked: false
    property string inputName: ""

    height: 24
    implicitHeight: 24
    color: "#FF20120A"
    border.width: 1
    border.color: "#FF4A3B22"

    TextInput {
        id: input
        objectName: box.inputName
        anchors.fill: parent
        anchors.leftMargin: 6
        anchors.topMargin: 3
        anchors.rightMargin: 6
        anchors.bottomMargin: 3
        verticalAlignment: TextInput.AlignVCenter
        color: "#FFFAE8A2"
        selectionColor: "#FF4A3B22"
        selectedTextColor: "#FFFAE8A2"
        font.family: ZazArt.bodyFont
        font.pointSize: 9
        echoMode: box.masked ? TextInput.Password : TextInput.Normal
        passwordCharacter: "*"
        clip: true
    }
    Text {
        anchors.fill: input
        verticalAlignment: Text.AlignVCenter
        visible: input.text === ""
        text: box.placeholder
        color: "#FFB9A671"
        font: input.font
        elide: Text.ElideRight
    }
}
