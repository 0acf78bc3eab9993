import QtQuick

// One layer of a skin button: a rounded box that ignores the pointer and, with a fade time,
// moves to each new opacity over that time.
Rectangle {
    property int fade: 0
    border.width: 0
    Behavior on opacity {
        enabled: fade > 0
        NumberAnimation { duration: fade }
    }
}
