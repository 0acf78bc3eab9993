import QtQuick
import QtQuick.Controls
import QtQuick.Window

// A view over the runtime's sample view model: the harness types and clicks through it.
Window {
    property QtObject model
    width: 320
    height: 120
    color: "#14181D"

    TextField {
        objectName: "folderField"
        x: 10
        y: 10
        width: 220
        text: model ? model.folder : ""
        onTextEdited: model.folder = text
    }

    Button {
        objectName: "clearButton"
        x: 10
        y: 64
        text: "Clear"
        enabled: model !== null && model.clearCommand.canExecute
        onClicked: model.clearCommand.execute()
    }
}
