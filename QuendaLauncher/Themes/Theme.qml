pragma Singleton
import QtQuick

// The launcher's colours, one place for every window; the controls' styles build on them.
QtObject {
    readonly property color background: "#FF14181D"
    readonly property color surface: "#FF1E2329"
    readonly property color text: "#FFE6E8EA"
    readonly property color error: "#FFD9534F"
    readonly property color warning: "#FFE0A526"
}
