import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// Finding a person by exact username: a friend's row opens the chat, anyone else's leads
// to a friend request.
Page {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    readonly property color muted: colors ? colors.outline : "#757575"

    background: Rectangle { color: screen.colors ? screen.colors.background : "white" }

    header: ToolBar {
        background: Rectangle { color: screen.colors ? screen.colors.surface : "#F6F6F6" }
        RowLayout {
            anchors.fill: parent
            ToolButton {
                visible: screen.pages !== null
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 22; tint: Material.foreground } }
                Accessible.name: "Back"
                onClicked: screen.pages.pop()
            }
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: screen.pages !== null ? 0 : 16
                text: "New Chat"
                font.bold: true
                font.pixelSize: 20
            }
            ToolButton {
                objectName: "newGroupButton"
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "group_add"; size: 22; tint: Material.foreground } }
                Accessible.name: "New group"
                ToolTip.visible: hovered
                ToolTip.text: "New group"
                onClicked: screen.model.openNewGroup()
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        TextField {
            objectName: "usernameField"
            Layout.fillWidth: true
            placeholderText: "Enter exact username"
            text: screen.model.query
            onTextEdited: screen.model.query = text
            Accessible.name: "Enter exact username"
            leftPadding: 44
            background: Rectangle {
                radius: 12
                color: screen.colors ? screen.colors.surfaceContainer : "#EAEAEA"
                GlyphIcon {
                    objectName: "usernameFieldIcon"
                    anchors.left: parent.left
                    anchors.leftMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    glyph: "search"
                    size: 22
                    tint: screen.muted
                }
            }
        }

        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            visible: screen.model.searching
            running: visible
        }

        ListView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: !screen.model.searching && count > 0
            model: screen.model.rows
            clip: true
            delegate: ItemDelegate {
                id: row
                required property var modelData
                required property int index
                width: ListView.view.width
                Accessible.name: modelData.title
                onClicked: screen.model.activate(index)
                contentItem: RowLayout {
                    spacing: 12
                    UserAvatar {
                        avatarState: row.modelData.avatar
                        radiusPx: 24
                        initials: row.modelData.initial
                        background: row.modelData.avatarBackground
                        foreground: row.modelData.avatarForeground
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        Label {
                            textFormat: Text.PlainText
                            objectName: "resultTitle"
                            visible: text !== ""
                            text: row.modelData.title
                            font.pixelSize: 16
                            font.weight: Font.DemiBold
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                        }
                        // Stands in for a friend's name not yet usable.
                        UserNameShimmerBar {
                            objectName: "resultNamePlaceholder"
                            visible: row.modelData.title === ""
                            implicitWidth: 160
                        }
                        Label {
                            textFormat: Text.PlainText
                            text: row.modelData.subtitle
                            color: screen.muted
                        }
                    }
                    GlyphIcon {
                        objectName: "resultChevron"
                        visible: row.modelData.action === ""
                        glyph: "chevron_right"
                        size: 24
                        tint: screen.muted
                    }
                    Button {
                        objectName: "resultPending"
                        visible: row.modelData.action === "Pending"
                        text: "Pending"
                        flat: true
                        font.capitalization: Font.MixedCase
                        Accessible.name: "Pending " + row.modelData.title
                        onClicked: screen.model.activate(row.index)
                    }
                    PrimaryButton {
                        id: actionButton
                        objectName: "resultAction"
                        visible: row.modelData.action === "Accept" || row.modelData.action === "Add"
                        colors: screen.colors
                        text: row.modelData.action
                        Accessible.name: row.modelData.action + " " + row.modelData.title
                        onClicked: screen.model.activate(row.index)
                        contentItem: RowLayout {
                            spacing: 6
                            GlyphIcon {
                                objectName: "resultActionIcon"
                                visible: row.modelData.action === "Add"
                                glyph: "person_add"
                                size: 18
                                tint: screen.colors ? screen.colors.onPrimary : "white"
                            }
                            Label {
                                textFormat: Text.PlainText
                                text: row.modelData.action
                                font: actionButton.font
                                color: screen.colors ? screen.colors.onPrimary : "white"
                                horizontalAlignment: Text.AlignHCenter
                            }
                        }
                    }
                }
            }
        }

        // The field stays at the top; the empty state takes the space below it.
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: !screen.model.searching && screen.model.rows.length === 0
            ColumnLayout {
                anchors.centerIn: parent
                GlyphIcon {
                    objectName: "emptySearchIcon"
                    Layout.alignment: Qt.AlignHCenter
                    glyph: "search_off"
                    size: 64
                    tint: screen.muted
                }
                Label {
                    textFormat: Text.PlainText
                    Layout.alignment: Qt.AlignHCenter
                    text: screen.model.emptyTitle
                    font.pixelSize: 18
                    font.bold: true
                }
                Label {
                    textFormat: Text.PlainText
                    Layout.alignment: Qt.AlignHCenter
                    text: screen.model.emptyText
                    color: screen.muted
                }
            }
        }
    }

    // Centred over the whole window, its dimming over all of it, wherever the screen sits.
    Popup {
        id: requestSheet
        objectName: "requestSheet"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        Overlay.modal: ModalVeil {}
        width: Math.min(480, parent ? parent.width - 48 : 480)
        height: sheet.implicitHeight + 40
        padding: 0
        visible: screen.model.sheetOpen
        onClosed: screen.model.cancelSheet()

        ColumnLayout {
            id: sheet
            anchors.fill: parent
            anchors.margins: 20
            spacing: 8
            Label {
                textFormat: Text.PlainText
                text: screen.model.sheetTitle
                font.bold: true
                font.pixelSize: 18
            }
            Label {
                textFormat: Text.PlainText
                text: screen.model.sheetSubtitle
                color: screen.muted
            }
            TextArea {
                Layout.fillWidth: true
                placeholderText: "Add a note (optional)"
                text: screen.model.note
                wrapMode: TextEdit.Wrap
                onTextChanged: if (text !== screen.model.note) screen.model.note = text
                Accessible.name: "Add a note (optional)"
            }
            Label {
                textFormat: Text.PlainText
                Layout.alignment: Qt.AlignRight
                text: screen.model.counterText
                color: screen.model.counterError ? (screen.colors ? screen.colors.error : "red") : screen.muted
            }
            RowLayout {
                PrimaryButton {
                    text: "Send request"
                    colors: screen.colors
                    Accessible.name: "Send request"
                    onClicked: screen.model.sendFromSheet()
                }
                Button {
                    text: "Cancel"
                    flat: true
                    Accessible.name: "Cancel"
                    onClicked: screen.model.cancelSheet()
                }
            }
        }
    }
}
