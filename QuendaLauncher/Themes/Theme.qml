pragma Singleton
import QtQuick
import Tarnesk.Theme

// The launcher's colours, one place for every window; the controls' styles build on them.
QtObject {
    readonly property color background: "#FF14181D"
    readonly property color surface: "#FF1E2329"
    readonly property color text: "#FFE6E8EA"
    readonly property color error: "#FFD9534F"
    readonly property color warning: "#FFE0A526"

    // The theme's palette and brushes by key: Theme.color("AccentPrimary") (undefined for a key
    // without a colour), Theme.brush("TextPrimaryBrush") (null for a key without a brush). A
    // colour brush's color follows its colour entry, so a binding to it follows the palette.
    function color(key) { return ThemeResources.color(key) }
    function brush(key) { return ThemeResources.brush(key) }
}
