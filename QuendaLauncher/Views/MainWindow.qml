import QtQuick
import QtQuick.Window

// The launcher's main window; its skinned content joins it with the main view.
Window {
    id: mainWindow
    objectName: "mainWindow"
    title: "Tarnesk Launcher"
    width: 960
    height: 600
    minimumWidth: 640
    minimumHeight: 400
    color: "#14181D"
    visible: true
}
