import QtQuick
import Tarnesk.Skin

// A thin progress bar of two skin pictures: the track over the whole bar, and the left value
// percent of the full-width fill (the file bar's blue or the overall bar's green), clipped rather
// than squeezed. A missing picture leaves its layer out.
Item {
    id: bar

    property real value: 0
    property bool isFile: false
    readonly property real shownValue: isFinite(value) ? Math.max(0, Math.min(100, value)) : 0

    implicitWidth: 145
    implicitHeight: 10

    Image {
        objectName: "track"
        anchors.fill: parent
        source: ZazArt.source("progress-unfilled.png")
        visible: source != ""
        smooth: true
        mipmap: true
    }
    Item {
        objectName: "fillClip"
        width: bar.width * bar.shownValue / 100
        height: bar.height
        clip: true
        visible: fill.source != ""
        Image {
            id: fill
            objectName: "fill"
            width: bar.width
            height: bar.height
            source: ZazArt.source(bar.isFile ? "progress-filled1.png" : "progress-filled2.png")
            smooth: true
            mipmap: true
        }
    }
}
