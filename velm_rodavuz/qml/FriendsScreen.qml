import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

// The contacts screen: requests received and sent, group invitations, contacts.
Page {
    id: screen
    required property QtObject viewModel

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                text: "Contacts"
                font.bold: true
                font.pixelSize: 20
            }
            TextField {
                Layout.preferredWidth: 220
                Layout.rightMargin: 8
                placeholderText: "Search contacts"
                text: screen.viewModel.query
                onTextEdited: screen.viewModel.query = text
                Accessible.name: "Search contacts"
            }
        }
    }

    component SectionHeader: Label {
        Layout.topMargin: 16
        Layout.leftMargin: 16
        font.bold: true
        color: Material.accentColor
    }

    component PersonRow: RowLayout {
        id: person
        required property var entry
        Layout.preferredWidth: screen.width - 32
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        ColumnLayout {
            Layout.fillWidth: true
            Label {
                text: person.entry.name !== "" ? person.entry.name : "@" + person.entry.username
                font.pixelSize: 16
                font.weight: Font.DemiBold
            }
            Label {
                visible: text !== ""
                text: [person.entry.username !== "" ? "@" + person.entry.username : "", person.entry.time]
                      .filter(function(part) { return part !== "" }).join(" · ")
                opacity: 0.7
            }
        }
    }

    ScrollView {
        anchors.fill: parent
        ColumnLayout {
            width: screen.width
            spacing: 4

            SectionHeader {
                visible: screen.viewModel.incoming.length > 0
                text: "Incoming requests (" + screen.viewModel.incoming.length + ")"
            }
            Repeater {
                model: screen.viewModel.incoming
                delegate: PersonRow {
                    id: incomingRow
                    required property var modelData
                    entry: modelData
                    Button {
                        text: "Decline"
                        flat: true
                        enabled: !screen.viewModel.busy
                        Accessible.name: "Decline " + incomingRow.modelData.username
                        onClicked: screen.viewModel.decline(incomingRow.modelData.id)
                    }
                    Button {
                        text: "Accept"
                        highlighted: true
                        enabled: !screen.viewModel.busy
                        Accessible.name: "Accept " + incomingRow.modelData.username
                        onClicked: screen.viewModel.accept(incomingRow.modelData.id)
                    }
                }
            }

            SectionHeader {
                visible: screen.viewModel.outgoing.length > 0
                text: "Sent requests (" + screen.viewModel.outgoing.length + ")"
            }
            Repeater {
                model: screen.viewModel.outgoing
                delegate: PersonRow {
                    id: outgoingRow
                    required property var modelData
                    entry: modelData
                    Button {
                        text: "Cancel"
                        flat: true
                        enabled: !screen.viewModel.busy
                        Accessible.name: "Cancel request to " + outgoingRow.modelData.username
                        onClicked: screen.viewModel.cancelOutgoing(outgoingRow.modelData.id)
                    }
                }
            }

            SectionHeader {
                visible: screen.viewModel.groupInvites.length > 0
                text: "Group invites (" + screen.viewModel.groupInvites.length + ")"
            }
            Repeater {
                model: screen.viewModel.groupInvites
                delegate: RowLayout {
                    id: inviteRow
                    required property var modelData
                    Layout.preferredWidth: screen.width - 32
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    ColumnLayout {
                        Layout.fillWidth: true
                        Label {
                            text: inviteRow.modelData.title
                            font.pixelSize: 16
                            font.weight: Font.DemiBold
                        }
                        Label {
                            text: inviteRow.modelData.subtitle
                            opacity: 0.7
                        }
                    }
                    Button {
                        text: "Decline"
                        flat: true
                        enabled: !screen.viewModel.busy
                        Accessible.name: "Decline invite to " + inviteRow.modelData.title
                        onClicked: screen.viewModel.declineGroup(inviteRow.modelData.conversationId)
                    }
                    Button {
                        text: "Join"
                        highlighted: true
                        enabled: !screen.viewModel.busy
                        Accessible.name: "Join " + inviteRow.modelData.title
                        onClicked: screen.viewModel.joinGroup(inviteRow.modelData.conversationId)
                    }
                }
            }

            SectionHeader {
                text: screen.viewModel.contactsHeader
            }
            Repeater {
                model: screen.viewModel.contacts
                delegate: PersonRow {
                    required property var modelData
                    entry: modelData
                }
            }
            Label {
                Layout.leftMargin: 16
                visible: text !== ""
                text: screen.viewModel.emptyText
                opacity: 0.7
            }
        }
    }
}
