import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import velm.widgets 1.0
import "../components"

// The signed-in user's conversations: a title area, the search bar and the list, with a
// button that starts a new chat. Everything it shows comes from the screen state.
Page {
    id: screen
    required property QtObject screenState
    property QtObject colors: null
    // The list's first drawn frame starts the friends' avatar catch-up.
    readonly property var hostWindow: Window.window
    onHostWindowChanged: if (hostWindow) screen.screenState.watchFirstFrame(hostWindow)

    readonly property color outline: colors ? colors.outline : "#79747E"
    readonly property color errorColor: colors ? colors.error : "#B3261E"

    header: ToolBar {
        Material.elevation: 0
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 4
            spacing: 8
            VelmLogo {
                objectName: "titleLogo"
                size: 28
                dark: screen.colors ? screen.colors.dark : false
            }
            Label {
                text: "velm"
                font.pixelSize: 22
                font.bold: true
                Layout.fillWidth: true
            }
            Loader {
                // The phone layout's app bar buttons, made only there.
                active: !screen.screenState.isDesktop
                visible: active
                sourceComponent: Component {
                    ToolButton {
                        Accessible.name: "Contacts"
                        contentItem: Item {
                            GlyphIcon {
                                anchors.centerIn: parent
                                glyph: "person"
                                size: 22
                                tint: screen.colors ? screen.colors.onSurface : "#000000"
                            }
                        }
                        ToolTip.visible: hovered
                        ToolTip.text: "Contacts"
                        onClicked: screen.screenState.openContacts()
                        Rectangle {
                            objectName: "contactsAttentionDot"
                            visible: screen.screenState.contactsAttention !== null && screen.screenState.contactsAttention.on
                            width: 8; height: 8; radius: 4
                            x: parent.width / 2 + 5; y: parent.height / 2 - 12
                            color: screen.errorColor
                        }
                    }
                }
            }
            Loader {
                active: !screen.screenState.isDesktop
                // Takes no place while its mark is hidden.
                visible: active && item !== null && item.indicator.visible
                sourceComponent: Component {
                    OfflineAppBarIcon {
                        objectName: "offlineAppBarIcon"
                    }
                }
            }
            Loader {
                active: !screen.screenState.isDesktop
                visible: active
                sourceComponent: Component {
                    ToolButton {
                        id: menuButton
                        contentItem: Item {
                            GlyphIcon {
                                anchors.centerIn: parent
                                glyph: "more"
                                size: 22
                                tint: screen.colors ? screen.colors.onSurface : "#000000"
                            }
                        }
                        Accessible.name: "More options"
                        onClicked: screen.showSheet(overflowLoader, true)
                        // Made the first time it opens, from its file: the list's first frame is drawn
                        // without it.
                        FirstOpenLoader {
                            id: overflowLoader
                            view: Qt.resolvedUrl("ChatListOverflowMenu.qml")
                            viewProperties: ({ parent: menuButton, screenState: screen.screenState })
                        }
                    }
                }
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        MiniPlayerSpacer { headerHeight: screen.header.height }

        RowLayout {
            id: searchBar
            visible: !screen.screenState.showingEmptyState
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 4
            Layout.bottomMargin: 4
            spacing: 6
            TextField {
                id: searchField
                objectName: "chatListSearch"
                Layout.fillWidth: true
                placeholderText: "Search..."
                Accessible.name: "Search conversations"
                onTextChanged: screen.screenState.setSearchText(text)
                // The state resets the search on its own (return from a chat opened from it).
                Connections {
                    target: screen.screenState
                    function onSearchChanged() {
                        if (screen.screenState.searchQuery.length === 0 && searchField.text.length > 0) {
                            searchField.text = ""
                            searchField.focus = false
                        }
                    }
                }
            }
            // Made only while there is a search to clear.
            Loader {
                active: screen.screenState.searchQuery.length > 0
                visible: active
                sourceComponent: Component {
                    ToolButton {
                        contentItem: Item {
                            GlyphIcon {
                                anchors.centerIn: parent
                                glyph: "close"
                                size: 20
                                tint: screen.colors ? screen.colors.onSurface : "#000000"
                            }
                        }
                        Accessible.name: "Clear search"
                        onClicked: {
                            searchField.text = ""
                            screen.screenState.clearSearch()
                        }
                    }
                }
            }
            Button {
                flat: true
                text: screen.screenState.filterLabel
                Accessible.name: "Filter: " + screen.screenState.filterLabel
                onClicked: screen.screenState.cycleConversationFilter()
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            // The empty and the no-match views can be pulled too.
            Flickable {
                id: emptyPull
                objectName: "emptyListPull"
                anchors.fill: parent
                visible: !list.visible && !screen.screenState.loading
                contentHeight: height + 1
                boundsBehavior: Flickable.DragOverBounds
            }
            PullToRefresh {
                anchors.top: parent.top
                anchors.horizontalCenter: parent.horizontalCenter
                flickable: emptyPull
                onRefresh: screen.screenState.refreshChats()
            }
            PullToRefresh {
                anchors.top: parent.top
                anchors.horizontalCenter: parent.horizontalCenter
                flickable: list
                onRefresh: screen.screenState.refreshChats()
            }
            ListView {
                id: list
                objectName: "conversationList"
                anchors.fill: parent
                clip: true
                visible: !screen.screenState.loading && !screen.screenState.hasError
                         && !screen.screenState.showingEmptyState && screen.screenState.noMatchText.length === 0
                model: screen.screenState.shownRows
                reuseItems: true
                ScrollBar.vertical: ScrollBar {}
                delegate: ChatListTile {
                    required property int index
                    required property bool shown
                    required title
                    required preview
                    required timeText
                    required unreadCount
                    required unreadBadge
                    required username
                    required avatarKey
                    required avatarInitial
                    required avatarBackground
                    required avatarForeground
                    required statusDot
                    required selected
                    required blocked
                    required muted
                    required unreadMention
                    required isGroup
                    required nameLoading
                    required draft
                    required isNoteToSelf
                    required senderPrefix
                    required senderPrefixLoading
                    required viewOnce
                    required interactive
                    required groupAvatar
                    required userAvatar
                    required retentionBadge

                    width: ListView.view.width
                    height: shown ? implicitHeight : 0
                    visible: shown
                    colors: screen.colors
                    seenDotColor: screen.screenState.seenDotColor
                    onTapped: {
                        searchField.focus = false
                        screen.screenState.openChat(screen.screenState.shownRows.sourceRow(index))
                    }
                    onLongPressed: screen.screenState.showChatOptions(screen.screenState.shownRows.sourceRow(index))
                    onAvatarTapped: screen.screenState.showAvatarActions(screen.screenState.shownRows.sourceRow(index))
                }
                // The stored messages that hold the typed text, under the rows; made only
                // while there is a search that shows them.
                footer: screen.screenState.messageSectionVisible ? messageResults : null
            }
            Component {
                id: messageResults
                Column {
                    objectName: "messageResults"
                    width: ListView.view ? ListView.view.width : 0
                    readonly property var results: screen.screenState.messageSearch.results
                    Label {
                        x: 16
                        height: 36
                        verticalAlignment: Text.AlignVCenter
                        text: "Messages"
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        color: screen.colors ? screen.colors.primary : "#6750A4"
                    }
                    Loader {
                        anchors.horizontalCenter: parent.horizontalCenter
                        active: screen.screenState.messageSearch.searching && parent.results.length === 0
                        visible: active
                        sourceComponent: Component {
                            BusyIndicator {
                                running: true
                                implicitWidth: 28
                                implicitHeight: 28
                            }
                        }
                    }
                    Repeater {
                        model: parent.results
                        delegate: MessageSearchResultRow {
                            required property var modelData
                            required property int index
                            width: parent ? parent.width : 0
                            result: modelData
                            colors: screen.colors
                            onTapped: {
                                searchField.focus = false
                                screen.screenState.openMessageResult(index)
                            }
                        }
                    }
                }
            }

            Loader {
                anchors.centerIn: parent
                active: screen.screenState.loading
                visible: active
                sourceComponent: Component {
                    ColumnLayout {
                        spacing: 12
                        BusyIndicator { Layout.alignment: Qt.AlignHCenter; running: parent.visible }
                        Label { Layout.alignment: Qt.AlignHCenter; text: "Loading conversations..." }
                    }
                }
            }

            // The error and the start panel are made only while they show.
            Loader {
                anchors.centerIn: parent
                width: parent.width - 48
                active: screen.screenState.hasError
                visible: active
                sourceComponent: Component {
                    ColumnLayout {
                        spacing: 12
                        GlyphIcon { Layout.alignment: Qt.AlignHCenter; glyph: "warning"; size: 48; tint: screen.errorColor }
                        Label {
                            Layout.alignment: Qt.AlignHCenter
                            text: "Error loading conversations"
                            color: screen.errorColor
                        }
                        Label {
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                            text: screen.screenState.errorText
                        }
                        Button {
                            Layout.alignment: Qt.AlignHCenter
                            text: "Retry"
                            Accessible.name: "Retry"
                            onClicked: screen.screenState.refreshChats()
                        }
                    }
                }
            }

            Label {
                textFormat: Text.PlainText
                anchors.centerIn: parent
                visible: !screen.screenState.loading && screen.screenState.noMatchText.length > 0
                text: screen.screenState.noMatchText
                color: screen.outline
            }

            Loader {
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.top: parent.top
                anchors.topMargin: 96
                active: screen.screenState.startPanelVisible
                visible: active
                sourceComponent: Component {
                    ColumnLayout {
                        objectName: "startPanel"
                        spacing: 12
                        RoundButton {
                            Layout.alignment: Qt.AlignHCenter
                            implicitWidth: 88
                            implicitHeight: 88
                            contentItem: Item {
                                GlyphIcon {
                                    anchors.centerIn: parent
                                    glyph: screen.screenState.startPanelText === "Start a chat" ? "person" : "person_add"
                                    size: 36
                                    tint: screen.colors ? screen.colors.onSurface : "#000000"
                                }
                            }
                            Accessible.name: screen.screenState.startPanelText
                            onClicked: screen.screenState.openStartPanel()
                        }
                        Label { textFormat: Text.PlainText; Layout.alignment: Qt.AlignHCenter; text: screen.screenState.startPanelText }
                    }
                }
            }
        }
    }

    readonly property color textColor: colors ? colors.onSurface : "#1C1B1F"

    // A sheet is made the first time it opens, and kept.
    function showSheet(loader, open) {
        if (open) {
            loader.make()
            loader.item.open()
        } else if (loader.item) {
            loader.item.close()
        }
    }
    // A row's options: opened and closed by the state, not bound, since a press outside
    // closes a popup by itself.
    Connections {
        target: screen.screenState
        function onOptionsChanged() {
            screen.showSheet(optionsSheetLoader, screen.screenState.optionsOpen)
            screen.showSheet(durationSheetLoader, screen.screenState.muteDurationsOpen)
        }
    }
    // The avatar sheet, and its "Forward" and "Set nickname" over it, are made the first
    // time they open: the list's first frame is drawn without them.
    FirstOpenLoader {
        wanted: screen.screenState.avatarActions.open
        view: Qt.resolvedUrl("../components/AvatarActionsSheetView.qml")
        viewProperties: ({ model: screen.screenState.avatarActions, colors: screen.colors })
    }
    FirstOpenLoader {
        wanted: screen.screenState.personActions !== null && screen.screenState.personActions.forwardSheet.open
        view: Qt.resolvedUrl("../components/ForwardSheetView.qml")
        viewProperties: ({ model: screen.screenState.personActions ? screen.screenState.personActions.forwardSheet : null,
                           colors: screen.colors })
    }
    FirstOpenLoader {
        id: nicknameLoader
        readonly property QtObject nickname: screen.screenState.personActions ? screen.screenState.personActions.nicknameDialog : null
        wanted: nickname !== null
        view: Qt.resolvedUrl("../components/NicknameDialog.qml")
        viewProperties: ({ dialog: nickname, colors: screen.colors })
        onLoaded: {
            item.dialog = Qt.binding(() => nicknameLoader.nickname)
            item.cancelled.connect(() => {
                if (screen.screenState.personActions) screen.screenState.personActions.closeNicknameDialog()
            })
        }
    }
    // Made the first time it opens, from its file: the list's first frame is drawn without it.
    FirstOpenLoader {
        id: optionsSheetLoader
        view: Qt.resolvedUrl("ChatOptionsSheet.qml")
        viewProperties: ({ host: screen })
    }
    // Made the first time it opens, from its file: the list's first frame is drawn without it.
    FirstOpenLoader {
        id: durationSheetLoader
        view: Qt.resolvedUrl("MuteDurationSheet.qml")
        viewProperties: ({ host: screen })
    }

    // While a block or unblock runs, the list takes no taps.
    Loader {
        anchors.fill: parent
        z: 10
        active: screen.screenState.blocking
        visible: active
        sourceComponent: Component {
            Rectangle {
                objectName: "blockingOverlay"
                color: Qt.rgba(0, 0, 0, 0.3)
                MouseArea { anchors.fill: parent }
                BusyIndicator { anchors.centerIn: parent; running: parent.visible }
            }
        }
    }
    RoundButton {
        id: newChatButton
        objectName: "newChatButton"
        visible: screen.screenState.fabVisible
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        implicitWidth: 56
        implicitHeight: 56
        highlighted: true
        Accessible.name: "New chat"
        contentItem: Item {
            GlyphIcon {
                anchors.centerIn: parent
                glyph: "person_add"
                size: 24
                tint: screen.colors ? screen.colors.background : "#FFFFFF"
            }
        }
        onClicked: screen.screenState.openNewChat()
        // Its shadow is drawn as discs: the style's layers and blur would be the only
        // shader effect of the list's first frame.
        Binding { target: newChatButton.background; property: "layer.enabled"; value: false }
        RoundButtonShadow {
            z: -2
            disc: newChatButton.background
            elevation: newChatButton.enabled ? newChatButton.Material.elevation : 0
        }
    }
}
