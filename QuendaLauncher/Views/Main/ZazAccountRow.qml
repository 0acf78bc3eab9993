import QtQuick
import Tarnesk.Skin

// One saved login of the Accounts tab: its name (bold with the accent border when Start logs in
// with it, "(running)" while its client runs) and login line, and its Use, Start or Show, Edit
// and Del buttons. model is the main view model, whose commands take the row.
Rectangle {
    id: row

    required property var modelData
    property QtObject model: null

    objectName: "accountRow_" + modelData.id
    height: Math.max(lines.implicitHeight, 22) + 8
    color: "#00000000"
    border.width: 1
    border.color: modelData.isSelected ? "#FFFFCE6E" : "#FF4A3B22"

    Column {
        id: lines
        anchors.left: parent.left
        anchors.leftMargin: 6
        anchors.right: buttons.left
        anchors.rightMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        Text {
            objectName: "accountName"
            width: parent.width
            text: row.modelData.name
            color: row.modelData.isSelected ? "#FFFAE8A2" : "#FFB9A671"
            font.family: ZazArt.bodyFont
            font.pointSize: 9.75
            font.weight: row.modelData.isSelected ? Font.Bold : Font.Normal
            elide: Text.ElideRight
        }
        Text {
            objectName: "accountDetail"
            width: parent.width
            text: row.modelData.detail
            color: "#FFB9A671"
            font.family: ZazArt.bodyFont
            font.pointSize: 8.25
            elide: Text.ElideRight
        }
    }

    Row {
        id: buttons
        anchors.right: parent.right
        anchors.rightMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        spacing: 3
        ZazSmallButton {
            objectName: "useButton"
            visible: !row.modelData.isSelected
            width: 44
            text: "Use"
            command: row.model ? row.model.selectSavedAccountCommand : null
            parameter: row.modelData.row
        }
        ZazSmallButton {
            objectName: row.modelData.isRunning ? "showButton" : "startButton"
            width: 44
            text: row.modelData.isRunning ? "Show" : "Start"
            command: row.model ? (row.modelData.isRunning ? row.model.showSavedAccountWindowCommand
                                                          : row.model.playSavedAccountCommand) : null
            parameter: row.modelData.row
            ownEnabled: row.modelData.isRunning || row.modelData.canStart
        }
        ZazSmallButton {
            objectName: "editButton"
            width: 44
            text: "Edit"
            command: row.model ? row.model.editSavedAccountCommand : null
            parameter: row.modelData.row
        }
        ZazSmallButton {
            objectName: "deleteButton"
            width: 44
            text: "Del"
            command: row.model ? row.model.removeSavedAccountCommand : null
            parameter: row.modelData.row
        }
    }
}
