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
        // Two bars take turns here: the bar is as high as the higher of them.
        contentHeight: Math.max(appBar.implicitHeight, searchBar.implicitHeight)
        // The app bar, or the search bar in its place while searching.
        RowLayout {
            id: appBar
            anchors.fill: parent
            visible: !screen.model.searchMode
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
            TipToolButton {
                objectName: "contactsSearchButton"
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "search"; size: 22; tint: Material.foreground } }
                Accessible.name: "Search"
                tip: "Search"
                onClicked: {
                    screen.model.enterSearchMode()
                    searchField.forceActiveFocus()
                }
            }
            // The call history; a dot while a missed call is unseen.
            TipToolButton {
                objectName: "contactsCallsButton"
                Layout.rightMargin: 4
                contentItem: Item {
                    GlyphIcon {
                        anchors.centerIn: parent
                        glyph: "phone_callback"
                        size: 22
                        tint: Material.foreground
                        // Over the icon's corner, 3 beyond its top and its end, ringed in the
                        // bar's colour so it stands apart from the icon.
                        Rectangle {
                            objectName: "contactsMissedCallDot"
                            visible: screen.model.missedCalls
                            width: 13
                            height: 13
                            radius: 6.5
                            x: parent.width + 3 - width
                            y: -3
                            color: screen.colors ? screen.colors.error : "#B3261E"
                            border.width: 1.5
                            border.color: screen.colors ? screen.colors.surface : "#F6F6F6"
                        }
                    }
                }
                Accessible.name: screen.model.callsTooltip
                tip: screen.model.callsTooltip
                onClicked: screen.model.openCallHistory()
            }
        }
        RowLayout {
            id: searchBar
            objectName: "contactsSearchBar"
            anchors.fill: parent
            anchors.rightMargin: 8
            visible: screen.model.searchMode
            spacing: 4
            TipToolButton {
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 20; tint: Material.foreground } }
                Accessible.name: "Close search"
                tip: "Close search"
                onClicked: {
                    searchField.focus = false
                    screen.model.exitSearchMode()
                }
            }
            TextField {
                id: searchField
                objectName: "contactsSearchField"
                Layout.fillWidth: true
                Layout.preferredHeight: 40
                placeholderText: "Search contacts"
                text: screen.model.query
                onTextEdited: screen.model.query = text
                // Back while searching leaves the search, not the screen.
                Keys.onEscapePressed: {
                    focus = false
                    screen.model.exitSearchMode()
                }
                inputMethodHints: Qt.ImhNoPredictiveText
                Accessible.name: "Search contacts"
                leftPadding: 16
                rightPadding: clearSearch.visible ? 40 : 16
                background: Rectangle {
                    radius: 20
                    color: screen.colors ? screen.colors.surfaceContainer : "#ECECEC"
                }
                TipToolButton {
                    id: clearSearch
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    visible: screen.model.query.length > 0
                    contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: 18; tint: Material.foreground } }
                    Accessible.name: "Clear"
                    tip: "Clear"
                    onClicked: screen.model.query = ""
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

    // An entry of a contact's menu: its icon, then its text, both in the entry's ink.
    component MenuEntry: MenuItem {
        id: menuEntry
        property string glyph
        property color ink: Material.foreground
        height: 40
        Accessible.name: text
        contentItem: RowLayout {
            spacing: 12
            opacity: menuEntry.enabled ? 1 : 0.38
            GlyphIcon {
                objectName: "menuEntryIcon"
                glyph: menuEntry.glyph
                size: 20
                tint: menuEntry.ink
            }
            Label {
                textFormat: Text.PlainText
                objectName: "menuEntryLabel"
                Layout.fillWidth: true
                text: menuEntry.text
                font: menuEntry.font
                color: menuEntry.ink
            }
        }
    }

    component PersonRow: ItemDelegate {
        id: person
        required property var entry
        // Incoming requests and contacts can be the row a notification opened the screen at.
        property bool highlightable: false
        default property alias trailing: trailingSlot.data
        Layout.fillWidth: true
        Rectangle {
            objectName: "rowHighlight"
            anchors.fill: parent
            z: -1
            readonly property bool on: person.highlightable && screen.model.highlightedId === person.entry.id
            readonly property color tint: screen.colors ? screen.colors.primary : Material.accentColor
            color: on ? Qt.rgba(tint.r, tint.g, tint.b, 0.14) : Qt.rgba(tint.r, tint.g, tint.b, 0)
            Behavior on color { ColorAnimation { duration: 400; easing.type: Easing.OutCubic } }
        }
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

    // Scrolls a focused user's row into view, 30 % down the visible area.
    function rowOf(userId) {
        for (const repeater of [incomingRows, contactRows]) {
            for (let i = 0; i < repeater.count; ++i) {
                const row = repeater.itemAt(i)
                if (row && row.entry.id === userId) return row
            }
        }
        return null
    }
    Connections {
        target: screen.model
        function onFocusRequested(userId) {
            const row = screen.rowOf(userId)
            if (!row) return
            const flick = scroller.contentItem
            const y = row.mapToItem(rows, 0, 0).y - flick.height * 0.3
            focusScroll.to = Math.max(0, Math.min(y, flick.contentHeight - flick.height))
            focusScroll.restart()
            screen.model.focusedRowShown()
        }
    }
    NumberAnimation {
        id: focusScroll
        target: scroller.contentItem
        property: "contentY"
        duration: 350
        easing.type: Easing.InOutQuad
    }

    ScrollView {
        id: scroller
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            id: rows
            width: scroller.availableWidth
            spacing: 4

            ItemDelegate {
                objectName: "notesEntry"
                visible: !screen.model.searchMode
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
                id: incomingRows
                model: screen.model.incoming
                delegate: PersonRow {
                    id: incomingRow
                    required property var modelData
                    objectName: "inc-" + modelData.id
                    highlightable: true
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
                id: contactRows
                model: screen.model.contacts
                delegate: PersonRow {
                    id: contactRow
                    required property var modelData
                    objectName: "friend-" + modelData.id
                    highlightable: true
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
                            MenuEntry {
                                objectName: "forwardContactAction"
                                text: "Forward contact"
                                glyph: "forward"
                                onTriggered: screen.model.forwardContact(contactRow.modelData.id)
                            }
                            MenuEntry {
                                objectName: "removeContactAction"
                                text: "Remove contact"
                                glyph: "person_remove"
                                ink: screen.colors ? screen.colors.error : "#B3261E"
                                enabled: !screen.model.busy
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

    PullToRefresh {
        anchors.top: scroller.top
        anchors.horizontalCenter: scroller.horizontalCenter
        flickable: scroller.contentItem
        onRefresh: screen.model.refresh()
    }

    ForwardSheetView { model: screen.model.forwardSheet; colors: screen.colors }
}
