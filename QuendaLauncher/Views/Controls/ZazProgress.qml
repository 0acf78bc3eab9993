import QtQuick
import Tarnesk.Skin

// A thin progress bar: its track picture over the whole bar and, one unit inside it, a
// rectangle of the fill gradient as wide as the value's share. Its creator gives the track and
// the fill (ZazPalette.greenFill or blueFill).
Item {
    id: bar

    property real value: 0
    property url track
    property Gradient fill
    readonly property real shownValue: isFinite(value) ? Math.max(0, Math.min(100, value)) : 0

    implicitWidth: 145
    implicitHeight: 10

    Image {
        objectName: "track"
        anchors.fill: parent
        source: bar.track
        smooth: true
        mipmap: true
    }
    Rectangle {
        objectName: "fill"
        x: 1
        y: 1
        width: (bar.width - 2) * bar.shownValue / 100
        height: bar.height - 2
        visible: bar.width > 2 && bar.height > 2 && bar.shownValue > 0
        border.width: 0
        radius: 0
        gradient: bar.fill
    }
}
