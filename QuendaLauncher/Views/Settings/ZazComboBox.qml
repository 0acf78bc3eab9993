import QtQuick
import QtQuick.Templates as T
import Tarnesk.Skin

// The skin's combo box: the combo picture (lighter under the pointer) with the current text, and
// a dark list below it. Each row of the list is named after the box and its index
// ("<objectName>Item<index>"), so that tests can pick a row.
T.ComboBox {
    id: combo

    // The rows as the player reads them; the model holds what is stored.
    property var rowText: function (modelData) { return modelData }

    width: 190
    height: 28
    font.family: ZazArt.bodyFont
    font.pixelSize: 13
    hoverEnabled: true

    readonly property color ink: "#FFFAE8A2"

    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }

    background: Image {
        objectName: "Bg"
        source: ZazArt.source(combo.hovered ? "combo-hover.png" : "combo-bg.png")
        smooth: true
        mipmap: true
    }

    contentItem: Text {
        leftPadding: 8
        rightPadding: 24
        text: combo.currentIndex >= 0 ? combo.rowText(combo.model[combo.currentIndex]) : ""
        font: combo.font
        color: combo.ink
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    delegate: T.ItemDelegate {
        id: row
        objectName: combo.objectName + "Item" + index
        width: ListView.view ? ListView.view.width : combo.width
        leftPadding: 8
        rightPadding: 8
        topPadding: 3
        bottomPadding: 3
        hoverEnabled: true
        highlighted: combo.highlightedIndex === index
        implicitHeight: 22
        contentItem: Text {
            text: combo.rowText(modelData)
            font: combo.font
            color: combo.ink
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        background: Rectangle {
            color: combo.currentIndex === index ? "#8A5A2A12" : (row.hovered ? "#664A2A18" : "transparent")
        }
    }

    popup: T.Popup {
        objectName: "PART_Popup"
        y: combo.height
        width: Math.max(combo.width, implicitWidth)
        implicitHeight: Math.min(contentItem.implicitHeight + 2, 160)
        padding: 1
        closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
        contentItem: ListView {
            objectName: "PART_ItemsPresenter"
            clip: true
            implicitHeight: contentHeight
            model: combo.delegateModel
            currentIndex: combo.highlightedIndex
            boundsBehavior: Flickable.StopAtBounds
        }
        background: Rectangle {
            color: "#F2100A06"
            border.color: "#FF8A6E44"
            border.width: 1
        }
    }
}
