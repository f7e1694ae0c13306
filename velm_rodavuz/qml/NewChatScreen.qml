import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

// Finding a person by exact username: a friend's row opens the chat, anyone else's leads
// to a friend request.
Page {
    id: screen
    required property QtObject viewModel

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                text: "New Chat"
                font.bold: true
                font.pixelSize: 20
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        TextField {
            Layout.fillWidth: true
            placeholderText: "Enter exact username"
            text: screen.viewModel.query
            onTextEdited: screen.viewModel.query = text
            Accessible.name: "Enter exact username"
        }

        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            visible: screen.viewModel.searching
            running: visible
        }

        ListView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: !screen.viewModel.searching && count > 0
            model: screen.viewModel.rows
            clip: true
            delegate: ItemDelegate {
                id: row
                required property var modelData
                required property int index
                width: ListView.view.width
                Accessible.name: modelData.title
                onClicked: screen.viewModel.activate(index)
                contentItem: RowLayout {
                    spacing: 12
                    ColumnLayout {
                        Layout.fillWidth: true
                        Label {
                            text: row.modelData.title
                            font.pixelSize: 16
                            font.weight: Font.DemiBold
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                        }
                        Label {
                            text: row.modelData.subtitle
                            opacity: 0.7
                        }
                    }
                    Button {
                        visible: row.modelData.action !== ""
                        text: row.modelData.action
                        flat: row.modelData.action === "Pending"
                        Accessible.name: row.modelData.action + " " + row.modelData.title
                        onClicked: screen.viewModel.activate(row.index)
                    }
                }
            }
        }

        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.fillHeight: true
            visible: !screen.viewModel.searching && screen.viewModel.rows.length === 0
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: screen.viewModel.emptyTitle
                font.pixelSize: 18
                font.bold: true
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: screen.viewModel.emptyText
                opacity: 0.7
            }
        }
    }

    Drawer {
        edge: Qt.BottomEdge
        width: screen.width
        height: sheet.implicitHeight + 40
        visible: screen.viewModel.sheetOpen
        onClosed: screen.viewModel.cancelSheet()

        ColumnLayout {
            id: sheet
            anchors.fill: parent
            anchors.margins: 20
            spacing: 8
            Label {
                text: screen.viewModel.sheetTitle
                font.bold: true
                font.pixelSize: 18
            }
            Label {
                text: screen.viewModel.sheetSubtitle
                opacity: 0.7
            }
            TextArea {
                Layout.fillWidth: true
                placeholderText: "Add a note (optional)"
                text: screen.viewModel.note
                wrapMode: TextEdit.Wrap
                onTextChanged: if (text !== screen.viewModel.note) screen.viewModel.note = text
                Accessible.name: "Add a note (optional)"
            }
            Label {
                Layout.alignment: Qt.AlignRight
                text: screen.viewModel.counterText
                color: screen.viewModel.counterError ? Material.color(Material.Red) : Material.hintTextColor
            }
            RowLayout {
                Button {
                    text: "Send request"
                    highlighted: true
                    Accessible.name: "Send request"
                    onClicked: screen.viewModel.sendFromSheet()
                }
                Button {
                    text: "Cancel"
                    flat: true
                    Accessible.name: "Cancel"
                    onClicked: screen.viewModel.cancelSheet()
                }
            }
        }
    }
}
