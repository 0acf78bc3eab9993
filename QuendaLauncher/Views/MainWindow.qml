import QtQuick
import QtQuick.Window
import Tarnesk.Launcher

// The launcher's main window; its skinned content joins it with the main view.
Window {
    id: mainWindow
    objectName: "mainWindow"
    title: "Tarnesk Launcher"
    width: 960
    height: 600
    minimumWidth: 640
    minimumHeight: 400
    color: Theme.background
    visible: true
}
