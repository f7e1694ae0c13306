import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// The contacts screen: the notes entry, requests received and sent, group invitations and
// contacts.
Page {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    readonly property color muted: colors ? colors.outline : "#757575"
    // The shell sizes the screen; its rows take its width.
    implicitWidth: 400
    implicitHeight: 640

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
                text: "Contacts"
                font.bold: true
                font.pixelSize: 20
            }
            TextField {
                Layout.preferredWidth: 220
                Layout.rightMargin: 8
                placeholderText: "Search contacts"
                text: screen.model.query
                onTextEdited: screen.model.query = text
                Accessible.name: "Search contacts"
            }
            // The call history; a dot while a missed call is unseen.
            TipToolButton {
                objectName: "contactsCallsButton"
                Layout.rightMargin: 4
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "phone_callback"; size: 22; tint: Material.foreground } }
                Accessible.name: screen.model.callsTooltip
                tip: screen.model.callsTooltip
                onClicked: screen.model.openCallHistory()
                Rectangle {
                    objectName: "contactsMissedCallDot"
                    visible: screen.model.missedCalls
                    width: 10; height: 10; radius: 5
                    x: parent.width - 14; y: 6
                    color: screen.colors ? screen.colors.error : "red"
                }
            }
        }
    }

    component SectionHeader: RowLayout {
        id: sectionHeader
        property alias text: title.text
        default property alias trailing: trailingSlot.data
        Layout.fillWidth: true
        Layout.topMargin: 16
        Layout.leftMargin: 16
        Layout.rightMargin: 4
        Label {
            id: title
            Layout.fillWidth: true
            font.bold: true
            color: screen.colors ? screen.colors.primary : Material.accentColor
        }
        Row { id: trailingSlot }
    }

    component PersonRow: ItemDelegate {
        id: person
        required property var entry
        default property alias trailing: trailingSlot.data
        Layout.fillWidth: true
        Accessible.name: entry.name !== "" ? entry.name : "@" + entry.username
        contentItem: RowLayout {
            spacing: 12
            UserAvatar {
                avatarState: person.entry.avatar
                radiusPx: 24
                initials: person.entry.initial
                background: person.entry.avatarBackground
                foreground: person.entry.avatarForeground
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    textFormat: Text.PlainText
                    objectName: "personName"
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: person.entry.name
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                }
                UserNameShimmerBar {
                    visible: person.entry.name === ""
                    implicitWidth: 140
                }
                Label {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: [person.entry.username !== "" ? "@" + person.entry.username : "", screen.model.clockTick >= 0 ? screen.model.ago(person.entry.timeMs) : ""]
                          .filter(function(part) { return part !== "" }).join(" · ")
                    color: screen.muted
                    elide: Text.ElideRight
                }
            }
            Row {
                id: trailingSlot
                spacing: 4
            }
        }
    }

    ScrollView {
        id: scroller
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: scroller.availableWidth
            spacing: 4

            ItemDelegate {
                Layout.fillWidth: true
                Accessible.name: "My notes"
                onClicked: screen.model.openNoteToSelf()
                contentItem: RowLayout {
                    spacing: 12
                    NoteToSelfAvatar {
                        radiusPx: 20
                        Layout.preferredWidth: 40
                        Layout.preferredHeight: 40
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignLeft | Qt.AlignVCenter
                        spacing: 2
                        Label {
                            Layout.fillWidth: true
                            text: "My notes"
                            font.pixelSize: 16
                            font.weight: Font.DemiBold
                        }
                        Label {
                            Layout.fillWidth: true
                            text: "Messages to yourself"
                            color: screen.muted
                        }
                    }
                }
            }

            SectionHeader {
                visible: screen.model.incoming.length > 0
                text: "Incoming requests (" + screen.model.incoming.length + ")"
            }
            Repeater {
                model: screen.model.incoming
                delegate: PersonRow {
                    id: incomingRow
                    required property var modelData
                    entry: modelData
                    Button {
                        text: "Decline"
                        flat: true
                        enabled: !screen.model.busy
                        Accessible.name: "Decline " + incomingRow.modelData.username
                        onClicked: screen.model.decline(incomingRow.modelData.id)
                    }
                    PrimaryButton {
                        text: "Accept"
                        colors: screen.colors
                        enabled: !screen.model.busy
                        Accessible.name: "Accept " + incomingRow.modelData.username
                        onClicked: screen.model.accept(incomingRow.modelData.id)
                    }
                }
            }

            SectionHeader {
                visible: screen.model.outgoing.length > 0
                text: "Sent requests (" + screen.model.outgoing.length + ")"
            }
            Repeater {
                model: screen.model.outgoing
                delegate: PersonRow {
                    id: outgoingRow
                    required property var modelData
                    entry: modelData
                    Button {
                        text: "Cancel"
                        flat: true
                        enabled: !screen.model.busy
                        Accessible.name: "Cancel request to " + outgoingRow.modelData.username
                        onClicked: screen.model.cancelOutgoing(outgoingRow.modelData.id)
                    }
                }
            }

            SectionHeader {
                visible: screen.model.groupInvites.length > 0
                text: "Group invites (" + screen.model.groupInvites.length + ")"
            }
            Repeater {
                model: screen.model.groupInvites
                delegate: RowLayout {
                    id: inviteRow
                    required property var modelData
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    spacing: 12
                    Rectangle {
                        width: 48
                        height: 48
                        radius: 24
                        color: screen.colors ? screen.colors.surfaceContainer : "#E0E0E0"
                        GlyphIcon {
                            anchors.centerIn: parent
                            glyph: "person"
                            size: 24
                            tint: screen.muted
                        }
                    }
                    // Its texts may grow: the buttons keep to the row's end.
                    ColumnLayout {
                        Layout.fillWidth: true
                        Label {
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            text: inviteRow.modelData.title
                            font.pixelSize: 16
                            font.weight: Font.DemiBold
                            elide: Text.ElideRight
                        }
                        Label {
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            text: inviteRow.modelData.subtitle
                            color: screen.muted
                            elide: Text.ElideRight
                        }
                    }
                    Button {
                        text: "Decline"
                        flat: true
                        enabled: !screen.model.busy
                        Accessible.name: "Decline invite to " + inviteRow.modelData.title
                        onClicked: screen.model.declineGroup(inviteRow.modelData.conversationId)
                    }
                    PrimaryButton {
                        objectName: "joinGroup"
                        text: "Join"
                        colors: screen.colors
                        enabled: !screen.model.busy
                        Accessible.name: "Join " + inviteRow.modelData.title
                        onClicked: screen.model.joinGroup(inviteRow.modelData.conversationId)
                    }
                }
            }

            SectionHeader {
                text: screen.model.contactsHeader
                ToolButton {
                    icon.width: 0
                    contentItem: GlyphIcon { glyph: "person_add"; size: 20; tint: screen.colors ? screen.colors.primary : "#808080" }
                    Accessible.name: "Add contact"
                    ToolTip.visible: hovered
                    ToolTip.text: "Add contact"
                    onClicked: screen.model.addContact()
                }
            }
            Repeater {
                model: screen.model.contacts
                delegate: PersonRow {
                    id: contactRow
                    required property var modelData
                    entry: modelData
                    onClicked: screen.model.openContact(contactRow.modelData.id)
                    onPressAndHold: screen.model.removeContact(contactRow.modelData.id)
                    ToolButton {
                        objectName: "contactMore"
                        contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "more"; size: 20; tint: Material.foreground } }
                        Accessible.name: "More"
                        ToolTip.visible: hovered
                        ToolTip.text: "More"
                        onClicked: contactMenu.open()
                        Menu {
                            id: contactMenu
                            // A popup takes its theme from the window, not from where it is declared.
                            Material.theme: parent ? parent.Material.theme : Material.Light
                            MenuItem {
                                objectName: "nicknameAction"
                                text: contactRow.modelData.nickname !== "" ? "Edit nickname" : "Set nickname"
                                height: 40
                                Accessible.name: text
                                onTriggered: screen.model.editNickname(contactRow.modelData.id)
                            }
                            MenuItem {
                                objectName: "addToGroupAction"
                                text: "Add to group"
                                height: 40
                                Accessible.name: text
                                onTriggered: screen.model.addToGroup(contactRow.modelData.id)
                            }
                            MenuItem {
                                objectName: "forwardContactAction"
                                text: "Forward contact"
                                height: 40
                                Accessible.name: text
                                onTriggered: screen.model.forwardContact(contactRow.modelData.id)
                            }
                            MenuItem {
                                text: "Remove contact"
                                height: 40
                                enabled: !screen.model.busy
                                Accessible.name: "Remove contact"
                                onTriggered: screen.model.removeContact(contactRow.modelData.id)
                            }
                        }
                    }
                }
            }
            Label {
                textFormat: Text.PlainText
                Layout.leftMargin: 16
                visible: text !== ""
                text: screen.model.emptyText
                color: screen.muted
            }
        }
    }

    ForwardSheetView { model: screen.model.forwardSheet; colors: screen.colors }

    NicknameDialog {
        dialog: screen.model.nicknameDialog
        colors: screen.colors
        onCancelled: screen.model.closeNicknameDialog()
    }
}
