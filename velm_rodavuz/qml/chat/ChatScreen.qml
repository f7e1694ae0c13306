import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import velm.widgets 1.0
import "../components"

// One conversation: the header, the message list (newest at the bottom) with its day
// labels and "New messages" divider, and the composer or the line that stands in its
// place. What it shows is the screen state's; the list reports what is visible and
// follows the state's jumps.
Page {
    id: screen
    required property QtObject model
    property QtObject colors: null

    readonly property bool dark: colors ? colors.dark : false
    // The split view closes the conversation (its header's close control).
    signal closeRequested()
    readonly property color surface: colors ? colors.surface : "#FFFFFF"
    // Not "onSurface": a name of the form onXxx reads as a signal handler.
    readonly property color textColor: colors ? colors.onSurface : "#1C1B1F"
    readonly property color primary: colors ? colors.primary : "#6750A4"
    readonly property color outline: colors ? colors.outline : "#79747E"
    readonly property color errorColor: colors ? colors.error : "#B3261E"

    // The state may go first while the window closes: a view without one tells nothing.
    onDarkChanged: if (model) model.setDark(dark)
    onWidthChanged: if (model) model.setViewWidth(width)
    Component.onCompleted: {
        model.setDark(dark)
        model.setViewWidth(width)
        if (rowsBound) model.listAttached(true)
    }
    // False while a screen made between frames waits to be shown (components/ScreenSwap.qml):
    // its list is given its rows when it is.
    property bool rowsBound: true
    onRowsBoundChanged: if (rowsBound && model) model.listAttached(true)
    Component.onDestruction: if (model) model.listAttached(false)
    Connections {
        target: screen.model
        function onCloseRequested() { screen.closeRequested() }
    }
    onActiveFocusChanged: if (model) model.focusChanged(activeFocus)

    // Back from the background: the conversation catches up; going there keeps no reading
    // position at the newest message.
    property bool away: false
    Connections {
        target: Qt.application
        function onStateChanged() {
            const gone = Qt.application.state === Qt.ApplicationHidden || Qt.application.state === Qt.ApplicationSuspended
            if (gone && !screen.away) {
                screen.away = true
                screen.model.appPaused()
            } else if (Qt.application.state === Qt.ApplicationActive && screen.away) {
                screen.away = false
                screen.model.appResumed()
            } else if (Qt.application.state === Qt.ApplicationActive) {
                screen.model.windowActivated()
            }
        }
    }

    header: ChatHeaderBar {
        model: screen.model
        colors: screen.colors
        onCloseRequested: screen.closeRequested()
        onFiltersRequested: searchFilters.open()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        MiniPlayerSpacer { headerHeight: screen.header ? screen.header.height : 0 }

        AnnouncementsBanner {
            Layout.fillWidth: true
            Layout.preferredHeight: implicitHeight
            model: screen.model.announcements
            colors: screen.colors
        }

        Item {
            id: area
            Layout.fillWidth: true
            Layout.fillHeight: true

            BusyIndicator {
                anchors.centerIn: parent
                running: visible
                visible: screen.model.messageArea === "loading" || screen.model.messageArea === "warmup"
            }
            Label {
                textFormat: Text.PlainText
                anchors.centerIn: parent
                width: parent.width - 32
                visible: screen.model.messageArea === "error"
                text: screen.model.errorText
                color: screen.errorColor
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            Column {
                anchors.centerIn: parent
                visible: screen.model.messageArea === "empty"
                spacing: 8
                GlyphIcon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    glyph: "chat"
                    size: 48
                    tint: screen.outline
                }
                Label {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Start a conversation"
                    font.pixelSize: 18
                    font.weight: Font.DemiBold
                }
                Label {
                    textFormat: Text.PlainText
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: screen.model.emptyText
                    color: screen.outline
                }
            }

            // While the search has work its hits stand in for the conversation, newest at the
            // bottom; a tap anywhere on a hit opens it in the full conversation, and its text
            // can be selected with the mouse.
            Rectangle {
                objectName: "inChatSearchResults"
                anchors.fill: parent
                z: 5
                visible: screen.model.search.active && screen.model.search.hasWork
                color: screen.colors ? screen.colors.background : "#FFFFFF"
                Label {
                    textFormat: Text.PlainText
                    anchors.centerIn: parent
                    visible: screen.model.search.emptyText !== ""
                    text: screen.model.search.emptyText
                    color: screen.outline
                }
                ListView {
                    id: hits
                    objectName: "inChatSearchHits"
                    anchors.fill: parent
                    clip: true
                    verticalLayoutDirection: ListView.BottomToTop
                    boundsBehavior: Flickable.DragAndOvershootBounds
                    topMargin: 8
                    bottomMargin: 8
                    model: screen.model.search.results
                    // The model builds a hit's bubble when this delegate first asks for it.
                    delegate: Item {
                        id: hitRow
                        required property QtObject bubble
                        required property string rowKey
                        objectName: rowKey
                        width: hits.width
                        height: hitBubble.height
                        MessageBubble {
                            id: hitBubble
                            bubble: hitRow.bubble
                            listWidth: hits.width
                        }
                        // A tap opens the hit; a drag over its text selects it (the tap
                        // only watches, so the text below still takes the press).
                        Item {
                            objectName: "inChatSearchHitTap"
                            anchors.fill: parent
                            Accessible.role: Accessible.Button
                            Accessible.name: "Open in chat"
                            TapHandler { onTapped: screen.model.search.openHit(hitRow.bubble.messageId) }
                        }
                    }
                }
            }

            // Text is selected with the mouse across bubbles as well as within one; the
            // copy shortcut takes what a drag over several selected.
            TextSelectionRegion {
                id: textSelection
                objectName: "textSelection"
                anchors.fill: parent
                ListView {
                    id: list
                    objectName: "messageList"
                    anchors.fill: parent
                    visible: screen.model.messageArea === "list"
                    // Laid out but not drawn or touched until the remembered row is placed.
                    opacity: screen.model.listHidden ? 0 : 1
                    enabled: !screen.model.listHidden
                    clip: true
                    verticalLayoutDirection: ListView.BottomToTop
                    topMargin: 8
                    bottomMargin: 8
                    reuseItems: false
                    // Rows read in for a jump are placed by it: until then the list builds
                    // no screen of them at its start (the newest row's end: the list runs
                    // bottom to top).
                    displayMarginEnd: screen.model.rowsAwaitPlacing ? -height : 0
                    model: screen.rowsBound ? screen.model.rows : null
                    // Stacked by bindings, not a Column: a Column places its children at the
                    // next polish (or when told), and the list places the next row by this
                    // one's height as soon as it is made; rows made while the screen itself is
                    // being made are told only once the whole screen is.
                    delegate: Item {
                        id: rowItem
                        required property int index
                        required property QtObject bubble
                        required property string daySeparator
                        required property bool unreadDivider
                        width: list.width
                        // A loader keeps the size of the item it let go: only a part shown counts.
                        height: bubbleLoader.y + (bubbleLoader.active ? bubbleLoader.height : 0)

                        // The day's separator and the unread divider are made only on the rows
                        // that show them: a list makes a screen of rows in one turn.
                        Loader {
                            id: dayRow
                            active: rowItem.daySeparator !== ""
                            visible: active
                            width: parent.width
                            sourceComponent: Component {
                                Item {
                                    width: rowItem.width
                                    height: 36
                                    Rectangle {
                                        anchors.left: parent.left
                                        anchors.right: dayLabel.left
                                        anchors.margins: 12
                                        anchors.verticalCenter: parent.verticalCenter
                                        height: 1
                                        gradient: Gradient {
                                            orientation: Gradient.Horizontal
                                            GradientStop { position: 0.0; color: "transparent" }
                                            GradientStop { position: 1.0; color: screen.outline }
                                        }
                                    }
                                    Rectangle {
                                        id: dayLabel
                                        anchors.centerIn: parent
                                        radius: 10
                                        color: screen.surface
                                        border.color: Qt.rgba(screen.outline.r, screen.outline.g, screen.outline.b, 0.4)
                                        implicitWidth: dayText.implicitWidth + 20
                                        implicitHeight: 22
                                        Label {
                                            id: dayText
                                            textFormat: Text.PlainText
                                            anchors.centerIn: parent
                                            text: rowItem.daySeparator
                                            font.pixelSize: 12
                                            color: screen.outline
                                        }
                                    }
                                    Rectangle {
                                        anchors.left: dayLabel.right
                                        anchors.right: parent.right
                                        anchors.margins: 12
                                        anchors.verticalCenter: parent.verticalCenter
                                        height: 1
                                        gradient: Gradient {
                                            orientation: Gradient.Horizontal
                                            GradientStop { position: 0.0; color: screen.outline }
                                            GradientStop { position: 1.0; color: "transparent" }
                                        }
                                    }
                                }
                            }
                        }

                        Loader {
                            id: dividerRow
                            y: dayRow.active ? dayRow.height : 0
                            active: rowItem.unreadDivider
                            visible: active
                            width: parent.width
                            sourceComponent: Component {
                                Item {
                                    width: rowItem.width
                                    height: 34
                                    RowLayout {
                                        anchors.fill: parent
                                        anchors.leftMargin: 16
                                        anchors.rightMargin: 16
                                        spacing: 8
                                        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(screen.primary.r, screen.primary.g, screen.primary.b, 0.4) }
                                        Label {
                                            text: "New messages"
                                            color: screen.primary
                                            font.pixelSize: 12
                                            font.weight: Font.DemiBold
                                            font.letterSpacing: 0.4
                                        }
                                        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(screen.primary.r, screen.primary.g, screen.primary.b, 0.4) }
                                    }
                                }
                            }
                        }

                        Loader {
                            id: bubbleLoader
                            y: dividerRow.y + (dividerRow.active ? dividerRow.height : 0)
                            active: rowItem.bubble !== null
                            readonly property bool selectable: rowItem.bubble !== null && rowItem.bubble.kind !== "system"
                            x: screen.model.selection.active && selectable ? 40 : 0
                            width: parent.width - x
                            sourceComponent: SwipeToReply {
                                width: bubbleLoader.width
                                isOwnMessage: rowItem.bubble.isMe
                                swipeEnabled: rowItem.bubble.kind !== "system" && screen.model.bottomSlot === "composer"
                                              && !screen.model.selection.active
                                iconTint: screen.outline
                                onReply: screen.model.swipeReply(rowItem.bubble.messageId)
                                MessageBubble {
                                    bubble: rowItem.bubble
                                    listWidth: bubbleLoader.width
                                }
                            }
                            // Made only while messages are selected: its check box is a control.
                            Loader {
                                anchors.fill: parent
                                z: 3
                                active: screen.model.selection.active && bubbleLoader.selectable
                                sourceComponent: Component {
                                    RowSelectionOverlay {
                                        selection: screen.model.selection
                                        messageId: rowItem.bubble ? rowItem.bubble.messageId : ""
                                        selectable: bubbleLoader.selectable
                                        tint: screen.primary
                                    }
                                }
                            }
                        }
                    }

                    function report() {
                        // Asked on a later turn: the state may have gone meanwhile.
                        if (!screen.model) return
                        if (!visible || count === 0 || height <= 0) {
                            screen.model.reportPositions([])
                            return
                        }
                        // Only the rows built: a walk over every index grows with the conversation.
                        var out = []
                        var built = contentItem.children
                        for (var c = 0; c < built.length; ++c) {
                            var item = built[c]
                            var i = item.index
                            if (i === undefined || i < 0 || itemAtIndex(i) !== item) continue
                            var top = item.y - contentY
                            var bottom = top + item.height
                            if (bottom < 0 || top > height) continue
                            out.push([i, (height - bottom) / height, (height - top) / height])
                        }
                        out.sort(function(a, b) { return a[0] - b[0] })
                        screen.model.reportPositions(out)
                    }
                    // A jumped-to row keeps its place while the rows around it settle their
                    // heights (rows below it push it up); any other scroll lets it go. It is placed
                    // again on a later turn, never inside the list's own layout (placing it there
                    // builds other rows whose heights move it again, without end), and at most
                    // kPlacements times, so rows that never settle cannot keep the list moving.
                    readonly property int kPlacements: 12
                    property int pinnedIndex: -1
                    // The row's delegate while it is built, for its moves; the list may let it go
                    // and build it again.
                    property Item pinnedRow: null
                    property real pinnedAlignment: 0
                    property int placementsLeft: 0
                    property bool placingPinned: false
                    function unpin() {
                        pinnedIndex = -1
                        pinnedRow = null
                    }
                    function placePinned() {
                        // Rows arriving below it move its index along.
                        if (pinnedRow && pinnedRow.index >= 0 && itemAtIndex(pinnedRow.index) === pinnedRow)
                            pinnedIndex = pinnedRow.index
                        if (pinnedIndex < 0 || pinnedIndex >= count) {
                            unpin()
                            return
                        }
                        placingPinned = true
                        var row = itemAtIndex(pinnedIndex)
                        if (!row) {
                            positionViewAtIndex(pinnedIndex, ListView.Center)
                            forceLayout()
                            row = itemAtIndex(pinnedIndex)
                        }
                        pinnedRow = row
                        if (row) {
                            var wanted = row.y + row.height - height * (1 - pinnedAlignment)
                            if (Math.abs(contentY - wanted) >= 0.5) {
                                contentY = wanted
                                returnToBounds()
                            }
                        }
                        placingPinned = false
                    }
                    function placePinnedLater() {
                        if (pinnedIndex < 0) return
                        if (placementsLeft <= 0) {
                            unpin()
                            return
                        }
                        --placementsLeft
                        placePinned()
                    }
                    Connections {
                        target: list.pinnedRow
                        function onYChanged() { Qt.callLater(list.placePinnedLater) }
                        function onHeightChanged() { Qt.callLater(list.placePinnedLater) }
                    }
                    onMovementStarted: {
                        jumpScroll.stop()
                        unpin()
                    }
                    property real lastContentY: 0
                    // Reported on a later turn: the list may be moving because the rows changed.
                    // The list's own moves (its bounds after rows settled) keep the pin and place its
                    // row again: only the user's scrolling and the next jump let it go.
                    onContentYChanged: {
                        if (pinnedIndex >= 0 && !placingPinned) Qt.callLater(placePinnedLater)
                        // The jump's own scrolling, and holding its row in place after it, keep its highlight.
                        if (!jumpScroll.running && !placingPinned) screen.model.scrollOffsetChanged(contentY - lastContentY)
                        lastContentY = contentY
                        Qt.callLater(report)
                    }
                    onCountChanged: Qt.callLater(report)
                    onHeightChanged: Qt.callLater(report)
                    onVisibleChanged: Qt.callLater(report)

                    Connections {
                        target: screen.model
                        function onJumpRequested(index, alignment, animated) {
                            if (index < 0 || index >= list.count) return
                            jumpScroll.stop()
                            list.unpin()
                            var from = list.contentY
                            list.positionViewAtIndex(index, ListView.Center)
                            list.forceLayout()
                            var row = list.itemAtIndex(index)
                            if (!animated || !row) {
                                list.pin(index, alignment)
                                return
                            }
                            // A near row is scrolled to over 300 ms, easing out, then held in place.
                            var to = row.y + row.height - list.height * (1 - alignment)
                            if (list.contentHeight > list.height)
                                to = Math.max(list.originY, Math.min(to, list.originY + list.contentHeight - list.height))
                            list.contentY = from
                            jumpScroll.row = row
                            jumpScroll.index = index
                            jumpScroll.alignment = alignment
                            jumpScroll.from = from
                            jumpScroll.to = to
                            jumpScroll.start()
                        }
                    }
                    function pin(index, alignment) {
                        pinnedAlignment = alignment
                        pinnedIndex = index
                        pinnedRow = null
                        placementsLeft = kPlacements
                        // A scroll that ended away from its row (the rows between settled their
                        // heights meanwhile) places it directly.
                        placePinned()
                        Qt.callLater(report)
                    }
                    NumberAnimation {
                        id: jumpScroll
                        objectName: "jumpScroll"
                        property int index: -1
                        // The row's delegate: rows read into the window while it scrolls move
                        // the row's index, and the row is placed where it is then.
                        property Item row: null
                        property real alignment: 0
                        target: list
                        property: "contentY"
                        duration: 300
                        easing.type: Easing.Bezier
                        easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
                        onRunningChanged: screen.model.jumpScrollRunning(running)
                        onFinished: {
                            const followed = row && row.index >= 0 && list.itemAtIndex(row.index) === row
                            list.pin(followed ? row.index : index, alignment)
                            row = null
                        }
                    }
                }
            }

            Rectangle {
                objectName: "listCover"
                anchors.fill: textSelection
                visible: list.visible && screen.model.listHidden
                color: screen.surface
            }

            // The date header steps aside while a bubble's time lies under it: a time it
            // covered could not be read until the list moved on.
            Rectangle {
                id: dateHeader
                objectName: "floatingDateHeader"
                anchors.horizontalCenter: parent.horizontalCenter
                y: 8
                readonly property ListOverlapWatch watch: ListOverlapWatch {
                    view: list
                    overlay: dateHeader
                    names: ["bubbleTime"]
                    active: screen.model.floatingHeader !== "" && list.visible
                }
                visible: watch.active && !watch.covering
                radius: 20
                color: Qt.rgba(screen.surface.r, screen.surface.g, screen.surface.b, 0.95)
                implicitWidth: floating.implicitWidth + 24
                implicitHeight: 28
                Label {
                    id: floating
                    textFormat: Text.PlainText
                    anchors.centerIn: parent
                    text: screen.model.floatingHeader
                    font.weight: Font.DemiBold
                }
            }

            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                y: 16
                visible: screen.model.loadingOlder
                radius: 14
                color: screen.surface
                implicitWidth: olderRow.implicitWidth + 24
                implicitHeight: 28
                Row {
                    id: olderRow
                    anchors.centerIn: parent
                    spacing: 8
                    BusyIndicator { width: 16; height: 16; running: parent.visible }
                    Label { text: "Loading older messages..." }
                }
            }

            // The pill steps aside while a bubble's text or time lies under it.
            SenderPillView {
                id: senderPill
                x: 16
                y: 8
                readonly property ListOverlapWatch watch: ListOverlapWatch {
                    view: list
                    overlay: senderPill
                    names: ["bubbleText", "bubbleTime"]
                    active: screen.model.isGroupChat && list.visible && senderPill.name !== ""
                }
                visible: watch.active && !watch.covering
                name: screen.model.senderPillName
                accent: screen.model.senderPillColor
                colors: screen.colors
            }
            RoundButton {
                objectName: "jumpToMention"
                visible: screen.model.hasPendingMention && list.visible
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.rightMargin: 16
                anchors.bottomMargin: toBottom.visible ? 76 : 16
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "alternate_email"; size: 22; tint: Material.foreground } }
                Accessible.name: "Jump to mention"
                ToolTip.text: "Jump to mention"
                ToolTip.visible: hovered
                onClicked: screen.model.jumpToPendingMention()
            }
            RoundButton {
                id: toBottom
                visible: screen.model.showScrollToBottom
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: 16
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "down"; size: 22; tint: Material.foreground } }
                Accessible.name: "Scroll to newest message"
                onClicked: screen.model.scrollToBottom(true)
                Rectangle {
                    visible: screen.model.unseenBadge !== ""
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: -4
                    radius: 10
                    color: screen.primary
                    width: Math.max(20, badge.implicitWidth + 8)
                    height: 20
                    Label {
                        id: badge
                        textFormat: Text.PlainText
                        anchors.centerIn: parent
                        text: screen.model.unseenBadge
                        color: screen.colors ? screen.colors.onPrimary : "white"
                        font.pixelSize: 11
                        font.bold: true
                    }
                }
            }
        }

        // The composer draws in the shell's colours.
        Loader {
            Layout.fillWidth: true
            active: screen.model.bottomSlot === "composer" && screen.colors !== null
            visible: active
            sourceComponent: MessageInput {
                input: screen.model.composer
                extras: screen.model.composerExtras
                colors: screen.colors
            }
        }
        FriendshipBanner {
            Layout.fillWidth: true
            visible: screen.model.bottomSlot === "friendship"
            model: screen.model.friendshipBanner
            colors: screen.colors
        }
        GroupReinviteBanner {
            Layout.fillWidth: true
            visible: screen.model.bottomSlot === "reinvite"
            model: screen.model.reinviteBanner
            colors: screen.colors
        }
        Label {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            Layout.margins: 16
            visible: screen.model.bottomSlot === "left" || screen.model.bottomSlot === "blocked"
            text: screen.model.bottomText
            color: screen.model.bottomSlot === "blocked" ? screen.errorColor : screen.outline
            horizontalAlignment: Text.AlignHCenter
        }
        Button {
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 12
            visible: screen.model.bottomSlot === "blocked"
            text: "Unblock"
            flat: true
            Accessible.name: "Unblock"
            onClicked: screen.model.unblock()
        }
    }

    // "Read more": the whole text in a sheet over the conversation, in its bubble's colours
    // and direction, selectable, with tappable links and a search inside it, until closed
    // (a tap outside, a drag down on its handle or Escape).
    // While the sheet, the search or a selection is open Escape closes only that; the split
    // view leaves the conversation alone until the next Escape.
    readonly property bool longMessageShown: screen.model.longMessageText !== ""
    readonly property bool takesEscape: screen.longMessageShown || screen.model.search.active
                                        || screen.model.selection.active
    Shortcut {
        sequence: "Escape"
        enabled: screen.longMessageShown && MediaViewer.mode === ""
        onActivated: screen.model.closeLongMessage()
    }
    Shortcut {
        sequence: "Escape"
        enabled: !screen.longMessageShown && screen.model.search.active && MediaViewer.mode === ""
        onActivated: screen.model.search.exit()
    }
    Shortcut {
        sequence: "Escape"
        enabled: !screen.longMessageShown && !screen.model.search.active && screen.model.selection.active
                 && MediaViewer.mode === ""
        onActivated: screen.model.selection.exit()
    }
    Rectangle {
        anchors.fill: parent
        visible: screen.longMessageShown
        color: Qt.rgba(0, 0, 0, 0.32)
        z: 5
        MouseArea {
            anchors.fill: parent
            enabled: parent.visible
            Accessible.name: "Close the message"
            onClicked: screen.model.closeLongMessage()
        }
    }
    SoftShadow {
        anchors.fill: longMessageHost
        visible: screen.longMessageShown
        z: 6
        cornerRadius: 20
        blur: 16
        strength: 0.18
        offsetY: -2
    }
    // The sheets, menus and pages over the conversation are made when first opened: each
    // would otherwise be made with every opening of a chat.
    OnDemand {
        id: longMessageHost
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: parent.height * 0.85
        z: 6
        wanted: screen.model.longMessageText !== ""
        sourceComponent: Component {
            LongMessageSheet {
                objectName: "longMessageView"
                model: screen.model
            }
        }
    }

    // The gallery of the conversation's images and videos, on the tapped one.
    OnDemand {
        anchors.fill: parent
        z: 5
        wanted: screen.model.gallery.state !== "closed"
        sourceComponent: Component {
            MediaGalleryView { gallery: screen.model.gallery; coverPage: true }
        }
    }

    // A tapped image or video, full screen.
    MediaViewerHost { anchors.fill: parent; z: 6 }

    // The message menu of a pressed bubble, over the whole screen.
    OnDemand {
        wanted: screen.model.messageMenu.open
        sourceComponent: Component {
            MessageContextMenu {
                parent: screen
                menu: screen.model.messageMenu
                colors: screen.colors
            }
        }
    }

    // A send preview of shared content, over the whole conversation.
    OnDemand {
        anchors.fill: parent
        z: 7
        wanted: screen.model.sendPreviews.page !== null
        sourceComponent: Component {
            SendPreviewHostView { host: screen.model.sendPreviews; colors: screen.colors }
        }
    }

    OnDemand {
        wanted: screen.model.forwardSheet.open
        sourceComponent: Component { ForwardSheetView { model: screen.model.forwardSheet; colors: screen.colors } }
    }
    OnDemand {
        wanted: screen.model.retentionSheet.open
        sourceComponent: Component { ChatRetentionSheetView { model: screen.model.retentionSheet; colors: screen.colors } }
    }
    OnDemand {
        wanted: screen.model.reactionEmojiSheet.open
        sourceComponent: Component { ReactionEmojiSheetView { model: screen.model.reactionEmojiSheet; colors: screen.colors } }
    }
    OnDemand {
        wanted: screen.model.reactorsSheet.open
        sourceComponent: Component { ReactorsSheetView { model: screen.model.reactorsSheet; colors: screen.colors } }
    }
    OnDemand {
        wanted: screen.model.replyThread.open
        sourceComponent: Component { ReplyThreadView { model: screen.model.replyThread; colors: screen.colors } }
    }
    OnDemand {
        id: searchFilters
        function open() {
            active = true
            item.open()
        }
        sourceComponent: Component { InChatSearchFilterSheet { search: screen.model.search; colors: screen.colors } }
    }
    OnDemand {
        wanted: screen.model.search.senderPicker.open
        sourceComponent: Component { SearchSenderPickerSheet { model: screen.model.search.senderPicker; colors: screen.colors } }
    }
    OnDemand {
        wanted: screen.model.avatarActions.open
        sourceComponent: Component { AvatarActionsSheetView { model: screen.model.avatarActions; colors: screen.colors } }
    }
    // The avatar sheet's "Forward" and "Set nickname" open over it.
    OnDemand {
        wanted: screen.model.personActions.forwardSheet.open
        sourceComponent: Component { ForwardSheetView { model: screen.model.personActions.forwardSheet; colors: screen.colors } }
    }
    OnDemand {
        wanted: screen.model.personActions.nicknameDialog !== null
        sourceComponent: Component {
            NicknameDialog {
                dialog: screen.model.personActions.nicknameDialog
                colors: screen.colors
                onCancelled: screen.model.personActions.closeNicknameDialog()
            }
        }
    }

    // The conversation is being created: nothing to press until it exists.
    Rectangle {
        anchors.fill: parent
        visible: screen.model.waitingText !== ""
        color: Qt.rgba(0, 0, 0, 0.4)
        MouseArea {
            anchors.fill: parent
            enabled: parent.visible
            Accessible.name: screen.model.waitingText
        }
        Rectangle {
            anchors.centerIn: parent
            radius: 12
            color: screen.surface
            width: Math.min(parent.width - 48, 360)
            height: waitColumn.implicitHeight + 32
            Column {
                id: waitColumn
                anchors.centerIn: parent
                width: parent.width - 32
                spacing: 16
                BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; running: parent.visible }
                Label {
                    textFormat: Text.PlainText
                    width: parent.width
                    text: screen.model.waitingText
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                }
            }
        }
    }
}
