import QtQuick
import QtQuick.Controls
import Tarnesk.Skin

// The side panel of the main view: the News and Accounts tabs over the news list, the saved
// logins with their Add button, or the account form, and the notice line of the Accounts tab.
Rectangle {
    id: panel

    property QtObject skin: null
    readonly property QtObject model: skin ? skin.viewModel : null

    readonly property color textColour: "#FFFAE8A2"
    readonly property color mutedColour: "#FFB9A671"
    readonly property color accentColour: "#FFFFCE6E"
    readonly property color lineColour: "#FF4A3B22"

    // The form's boxes by name: login, password, name.
    property var formBoxes: ({})

    color: "#00000000"
    clip: true

    Connections {
        target: panel.skin
        function onAccountFormFilled(title, passwordHint, login, password, name) {
            formTitle.text = title
            panel.formBoxes.password.placeholder = passwordHint
            panel.formBoxes.login.text = login
            panel.formBoxes.password.text = password
            panel.formBoxes.name.text = name
        }
    }

    Item {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.topMargin: 8
        anchors.rightMargin: 6
        anchors.bottomMargin: 10

        Row {
            id: tabs
            spacing: 16
            Repeater {
                model: [ { "name": "newsTab", "text": "News", "accounts": false },
                         { "name": "accountsTab", "text": "Accounts", "accounts": true } ]
                Text {
                    required property var modelData
                    readonly property bool selected: panel.skin
                        && panel.skin.accountsTabSelected === modelData.accounts
                    objectName: modelData.name
                    text: modelData.text
                    color: selected ? panel.textColour : panel.mutedColour
                    font.family: ZazArt.headingFont
                    font.pointSize: 10.5
                    font.weight: Font.Bold
                    font.capitalization: Font.SmallCaps
                    font.underline: selected
                    MouseArea {
                        anchors.fill: parent
                        acceptedButtons: Qt.LeftButton
                        cursorShape: Qt.PointingHandCursor
                        onClicked: panel.skin.selectTab(parent.modelData.accounts)
                    }
                }
            }
        }

        Item {
            id: content
            anchors.top: tabs.bottom
            anchors.topMargin: 7
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: notice.visible ? notice.top : parent.bottom
            anchors.bottomMargin: notice.visible ? 4 : 0

            Flickable {
                id: newsScroller
                objectName: "newsScroller"
                anchors.fill: parent
                visible: panel.skin ? panel.skin.newsVisible : true
                clip: true
                contentWidth: width
                contentHeight: newsList.height
                flickableDirection: Flickable.VerticalFlick
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

                Column {
                    id: newsList
                    objectName: "newsList"
                    width: newsScroller.width - 8

                    Text {
                        objectName: "noNews"
                        visible: !panel.skin || panel.skin.news.length === 0
                        width: parent.width
                        topPadding: 96
                        horizontalAlignment: Text.AlignHCenter
                        text: "No news yet"
                        color: panel.mutedColour
                        font.family: ZazArt.bodyFont
                        font.pointSize: 9.75
                    }

                    Repeater {
                        model: panel.skin ? panel.skin.news : []
                        Column {
                            required property var modelData
                            required property int index
                            objectName: "newsEntry_" + index
                            width: newsList.width

                            Item {
                                visible: index > 0
                                width: parent.width
                                height: 20
                                Rectangle {
                                    y: 10
                                    width: parent.width
                                    height: 1
                                    color: panel.lineColour
                                }
                            }
                            Text {
                                objectName: "newsDate"
                                visible: modelData.date !== ""
                                width: parent.width
                                text: modelData.date
                                color: panel.mutedColour
                                font.family: ZazArt.bodyFont
                                font.pointSize: 8.25
                                font.weight: Font.Bold
                                font.letterSpacing: 0.5
                            }
                            Text {
                                id: newsTitle
                                objectName: "newsTitle"
                                readonly property bool linked: modelData.url !== ""
                                readonly property string toolTipText: modelData.url
                                visible: modelData.title !== ""
                                width: parent.width
                                topPadding: 2
                                bottomPadding: 4
                                text: modelData.title
                                color: panel.textColour
                                font.family: ZazArt.headingFont
                                font.pointSize: 11.25
                                font.weight: Font.Bold
                                font.underline: linked && titleHover.hovered
                                wrapMode: Text.Wrap
                                HoverHandler {
                                    id: titleHover
                                    cursorShape: newsTitle.linked ? Qt.PointingHandCursor : Qt.ArrowCursor
                                }
                                TapHandler {
                                    enabled: newsTitle.linked
                                    acceptedButtons: Qt.LeftButton
                                    onTapped: panel.skin.openLink(modelData.url)
                                }
                                ToolTip.visible: linked && titleHover.hovered
                                ToolTip.text: toolTipText
                                ToolTip.delay: 500
                            }
                            Text {
                                id: newsBody
                                objectName: "newsBody"
                                visible: modelData.hasBody
                                width: parent.width
                                text: modelData.body
                                textFormat: Text.StyledText
                                color: panel.textColour
                                linkColor: panel.accentColour
                                font.family: ZazArt.bodyFont
                                font.pointSize: 9.75
                                lineHeightMode: Text.FixedHeight
                                lineHeight: 16.5
                                wrapMode: Text.Wrap
                                onLinkActivated: (link) => panel.skin.openLink(link)
                                HoverHandler {
                                    cursorShape: newsBody.hoveredLink !== "" ? Qt.PointingHandCursor
                                                                              : Qt.ArrowCursor
                                }
                            }
                        }
                    }
                }
            }

            Flickable {
                id: accountScroller
                objectName: "accountScroller"
                anchors.fill: parent
                visible: panel.skin ? panel.skin.accountListVisible : false
                clip: true
                contentWidth: width
                contentHeight: accountList.height
                flickableDirection: Flickable.VerticalFlick
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

                Column {
                    id: accountList
                    objectName: "accountList"
                    width: accountScroller.width - 8
                    spacing: 4

                    Repeater {
                        model: panel.skin ? panel.skin.accountRows : []
                        ZazAccountRow {
                            width: accountList.width
                            model: panel.model
                        }
                    }
                    Item {
                        visible: panel.skin ? panel.skin.addAccountVisible : false
                        width: 110
                        height: 26
                        ZazSmallButton {
                            objectName: "addAccountButton"
                            y: 4
                            width: 110
                            text: "Add account"
                            command: panel.model ? panel.model.startAddSavedAccountCommand : null
                        }
                    }
                }
            }

            Column {
                id: accountForm
                objectName: "accountForm"
                anchors.fill: parent
                anchors.rightMargin: 8
                visible: panel.skin ? panel.skin.accountFormVisible : false

                Text {
                    id: formTitle
                    objectName: "accountFormTitle"
                    width: parent.width
                    bottomPadding: 6
                    color: panel.textColour
                    font.family: ZazArt.headingFont
                    font.pointSize: 10.5
                    font.weight: Font.Bold
                    font.capitalization: Font.SmallCaps
                }

                Repeater {
                    model: [ { "label": "Login", "box": "login" }, { "label": "Password", "box": "password" },
                             { "label": "Name", "box": "name" } ]
                    Row {
                        required property var modelData
                        topPadding: 2
                        bottomPadding: 2
                        Text {
                            width: 80
                            height: 24
                            text: parent.modelData.label
                            color: panel.mutedColour
                            verticalAlignment: Text.AlignVCenter
                            font.family: ZazArt.bodyFont
                            font.pointSize: 9
                        }
                        ZazFormTextBox {
                            id: formBox
                            inputName: parent.modelData.box + "Box"
                            masked: parent.modelData.box === "password"
                            width: accountForm.width - 80
                            onTextChanged: panel.skin.setFormText(parent.modelData.box, text)
                            Component.onCompleted: panel.formBoxes[parent.modelData.box] = formBox
                        }
                    }
                }

                Row {
                    topPadding: 8
                    spacing: 3
                    ZazSmallButton {
                        objectName: "saveAccountButton"
                        width: 77
                        text: "Save"
                        command: panel.model ? panel.model.saveSavedAccountFormCommand : null
                    }
                    ZazSmallButton {
                        objectName: "cancelAccountButton"
                        width: 77
                        text: "Cancel"
                        command: panel.model ? panel.model.cancelSavedAccountFormCommand : null
                    }
                }
            }
        }

        Text {
            id: notice
            objectName: "accountsNotice"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.bottom: parent.bottom
            visible: panel.skin ? panel.skin.noticeVisible : false
            text: panel.skin ? panel.skin.notice : ""
            color: panel.accentColour
            font.family: ZazArt.bodyFont
            font.pointSize: 9
            wrapMode: Text.Wrap
        }
    }
}
