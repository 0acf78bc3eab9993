import QtQuick
import QtQuick.Window
import Tarnesk.Launcher

// The launcher's main window: borderless and transparent, with the skinned main view as its only
// content, a fixed 640 x 480 canvas scaled uniformly to the window (centred, keeping its
// proportions). skin is the view's ZazSkinView; the window opens centred on its screen.
Window {
    id: mainWindow
    objectName: "mainWindow"

    property QtObject skin: null

    title: "Tarnesk"
    width: 640
    height: 480
    flags: Qt.Window | Qt.FramelessWindowHint
    color: "#00FFFFFF"
    visible: true

    Component.onCompleted: {
        x = Screen.virtualX + (Screen.width - width) / 2
        y = Screen.virtualY + (Screen.height - height) / 2
    }

    Item {
        id: scaler
        objectName: "scaler"
        anchors.fill: parent
        readonly property real factor: Math.min(width / 640, height / 480)

        ZazSkinView {
            objectName: "zazSkinView"
            skin: mainWindow.skin
            x: (scaler.width - width * scaler.factor) / 2
            y: (scaler.height - height * scaler.factor) / 2
            scale: scaler.factor
            transformOrigin: Item.TopLeft
        }
    }
}
