import QtQuick
import Tarnesk.Launcher

// A small skin button of the side panel: runs its command with its parameter when the command
// can run; the button is clickable only while it can (and while its own flag allows).
ZazButton {
    property QtObject command: null
    property var parameter: undefined
    property bool ownEnabled: true

    height: 22
    font.pointSize: 9
    enabled: ownEnabled && (command ? command.canExecute : true)
    onClicked: {
        if (!command || !command.canExecute)
            return
        if (parameter === undefined)
            command.execute()
        else
            command.execute(parameter)
    }
}
