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
        model.listAttached(true)
    }
    Component.onDestruction: if (model) model.listAttached(false)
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

    header: ToolBar {
        Material.elevation: 0
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 4
            anchors.rightMargin: 8
            spacing: 12
            ToolButton {
                visible: screen.model.showBack
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 22; tint: Material.foreground } }
                Accessible.name: "Back"
                onClicked: screen.model.back()
            }
            // Beside the list the conversation closes instead (as Escape does).
            ToolButton {
                objectName: "closeConversation"
                visible: !screen.model.showBack
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: 22; tint: Material.foreground } }
                Accessible.name: "Close chat"
                ToolTip.visible: hovered
                ToolTip.text: "Close chat"
                onClicked: screen.closeRequested()
            }
            UserAvatar {
                objectName: "headerAvatar"
                avatarState: screen.model.isGroupChat ? null : screen.model.peerAvatar
                radiusPx: 16
                initials: screen.model.avatarLetter
                background: screen.primary
                foreground: screen.colors ? screen.colors.onPrimary : "white"
                MouseArea {
                    objectName: "headerAvatarArea"
                    anchors.fill: parent
                    enabled: screen.model.hasDetails
                    cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                    Accessible.name: "Open details"
                    onClicked: screen.model.openDetails()
                }
            }
            Label {
                id: titleLabel
                objectName: "chatTitle"
                textFormat: Text.PlainText
                text: screen.model.title
                font.pixelSize: 16
                elide: Text.ElideRight
                // The clock and the member chip follow the text itself, not the bar's end. The
                // whole text's width, rounded up: whole pixels are never a fraction short of it.
                Layout.fillWidth: true
                Layout.preferredWidth: Math.ceil(titleMetrics.advanceWidth) + 1
                Layout.maximumWidth: Layout.preferredWidth
                Accessible.role: Accessible.Heading
                Accessible.name: text
                MouseArea {
                    objectName: "headerTitleArea"
                    anchors.fill: parent
                    enabled: screen.model.hasDetails
                    cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                    Accessible.name: screen.model.isGroupChat ? "Group info" : "Contact info"
                    onClicked: screen.model.openDetails()
                }
            }
            TextMetrics {
                id: titleMetrics
                font: titleLabel.font
                text: titleLabel.text
            }
            // The auto-delete rule that covers this chat: its own in amber, the default one
            // in the primary colour, with the period.
            Row {
                id: retentionMark
                objectName: "retentionIndicator"
                readonly property QtObject rule: screen.model.retention
                readonly property color tint: retentionMark.rule && retentionMark.rule.indicator === "custom"
                                              ? "#FFB300" : screen.primary
                visible: retentionMark.rule !== null && retentionMark.rule.shown
                spacing: 3
                Accessible.role: Accessible.StaticText
                Accessible.name: "Auto-delete " + (retentionMark.rule ? retentionMark.rule.durationLabel : "")
                GlyphIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    glyph: "schedule"
                    size: 16
                    tint: retentionMark.tint
                }
                Label {
                    objectName: "retentionDuration"
                    visible: text.length > 0
                    anchors.verticalCenter: parent.verticalCenter
                    textFormat: Text.PlainText
                    text: retentionMark.rule ? retentionMark.rule.durationLabel : ""
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    color: retentionMark.tint
                }
            }
            Rectangle {
                visible: screen.model.isGroupChat && screen.model.memberCount > 0
                radius: 10
                color: Qt.rgba(screen.primary.r, screen.primary.g, screen.primary.b, 0.25)
                implicitWidth: chip.implicitWidth + 16
                implicitHeight: 22
                Row {
                    id: chip
                    anchors.centerIn: parent
                    spacing: 3
                    GlyphIcon { anchors.verticalCenter: parent.verticalCenter; glyph: "group"; size: 14; tint: Material.foreground }
                    Label {
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        text: screen.model.memberCount
                        font.pixelSize: 12
                        font.bold: true
                    }
                }
            }
            Item { Layout.fillWidth: true }
            OfflineAppBarIcon { objectName: "offlineAppBarIcon" }
            ToolButton {
                objectName: "headerCallButton"
                readonly property QtObject call: screen.model.callButton
                visible: call !== null && call.visible
                enabled: call !== null && call.enabled
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "call"; size: 22; tint: Material.foreground } }
                Accessible.name: "Voice call"
                // The call screen opens over a pointer that has not moved, so the button
                // stays hovered beneath it: a placed call hides the tip until the pointer leaves.
                property bool tapped: false
                onHoveredChanged: if (!hovered) tapped = false
                ToolTip.visible: hovered && !tapped
                ToolTip.text: call !== null ? call.tooltip : "Voice call"
                onClicked: { tapped = true; call.tap() }
            }
            ChatHeaderMenu { model: screen.model; colors: screen.colors }
        }
        MessageSelectionBar { anchors.fill: parent; z: 2; selection: screen.model.selection; colors: screen.colors }
        InChatSearchBar {
            anchors.fill: parent
            z: 3
            search: screen.model.search
            colors: screen.colors
            onFiltersRequested: searchFilters.open()
        }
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
            // bottom; a tap anywhere on a hit opens it in the full conversation.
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
                        MouseArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            Accessible.role: Accessible.Button
                            Accessible.name: "Open in chat"
                            onClicked: screen.model.search.openHit(hitRow.bubble.messageId)
                        }
                    }
                }
            }

            ListView {
                id: list
                objectName: "messageList"
                anchors.fill: parent
                visible: screen.model.messageArea === "list"
                clip: true
                verticalLayoutDirection: ListView.BottomToTop
                topMargin: 8
                bottomMargin: 8
                reuseItems: false
                model: screen.model.rows
                delegate: Column {
                    id: rowItem
                    required property int index
                    required property QtObject bubble
                    required property string daySeparator
                    required property bool unreadDivider
                    width: list.width

                    Item {
                        visible: rowItem.daySeparator !== ""
                        width: parent.width
                        height: visible ? 36 : 0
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

                    RowLayout {
                        visible: rowItem.unreadDivider
                        width: parent.width - 32
                        x: 16
                        height: visible ? 34 : 0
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

                    Loader {
                        id: bubbleLoader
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
                        RowSelectionOverlay {
                            anchors.fill: parent
                            z: 3
                            selection: screen.model.selection
                            messageId: rowItem.bubble ? rowItem.bubble.messageId : ""
                            selectable: bubbleLoader.selectable
                            tint: screen.primary
                        }
                    }
                    ReplyCountChip {
                        width: parent.width
                        screenModel: screen.model
                        messageId: rowItem.bubble ? rowItem.bubble.messageId : ""
                        alignRight: rowItem.bubble ? rowItem.bubble.isMe : false
                        tint: screen.primary
                    }
                }

                function report() {
                    if (!visible || count === 0 || height <= 0) {
                        screen.model.reportPositions([])
                        return
                    }
                    var out = []
                    for (var i = 0; i < count; ++i) {
                        var item = itemAtIndex(i)
                        if (!item) continue
                        var top = item.y - contentY
                        var bottom = top + item.height
                        if (bottom < 0 || top > height) continue
                        out.push([i, (height - bottom) / height, (height - top) / height])
                    }
                    screen.model.reportPositions(out)
                }
                // A jumped-to row keeps its place while the rows around it settle their
                // heights (rows below it push it up); any other scroll lets it go.
                property Item pinnedRow: null
                property real pinnedAlignment: 0
                property bool placingPinned: false
                function placePinned() {
                    if (!pinnedRow) return
                    var wanted = pinnedRow.y + pinnedRow.height - height * (1 - pinnedAlignment)
                    if (Math.abs(contentY - wanted) < 0.5) return
                    placingPinned = true
                    contentY = wanted
                    returnToBounds()
                    placingPinned = false
                }
                Connections {
                    target: list.pinnedRow
                    function onYChanged() { list.placePinned() }
                    function onHeightChanged() { list.placePinned() }
                }
                onMovementStarted: {
                    jumpScroll.stop()
                    pinnedRow = null
                }
                property real lastContentY: 0
                // Reported on a later turn: the list may be moving because the rows changed.
                onContentYChanged: {
                    if (!placingPinned) pinnedRow = null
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
                        list.pinnedRow = null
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
                        jumpScroll.index = index
                        jumpScroll.alignment = alignment
                        jumpScroll.from = from
                        jumpScroll.to = to
                        jumpScroll.start()
                    }
                }
                function pin(index, alignment) {
                    pinnedAlignment = alignment
                    // A scroll that ended away from its row (the rows between settled their
                    // heights meanwhile) places it directly.
                    if (!itemAtIndex(index)) {
                        positionViewAtIndex(index, ListView.Center)
                        forceLayout()
                    }
                    pinnedRow = itemAtIndex(index)
                    placePinned()
                    Qt.callLater(report)
                }
                NumberAnimation {
                    id: jumpScroll
                    objectName: "jumpScroll"
                    property int index: -1
                    property real alignment: 0
                    target: list
                    property: "contentY"
                    duration: 300
                    easing.type: Easing.Bezier
                    easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
                    onFinished: list.pin(index, alignment)
                }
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
    // While the sheet or the search is open Escape closes only that; the split view leaves
    // the conversation alone until the next Escape.
    readonly property bool takesEscape: longMessage.visible || screen.model.search.active
    Shortcut {
        sequence: "Escape"
        enabled: longMessage.visible && MediaViewer.mode === ""
        onActivated: screen.model.closeLongMessage()
    }
    Shortcut {
        sequence: "Escape"
        enabled: !longMessage.visible && screen.model.search.active && MediaViewer.mode === ""
        onActivated: screen.model.search.exit()
    }
    Rectangle {
        anchors.fill: parent
        visible: longMessage.visible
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
        anchors.fill: longMessage
        visible: longMessage.visible
        z: 6
        cornerRadius: 20
        blur: 16
        strength: 0.18
        offsetY: -2
    }
    Rectangle {
        id: longMessage
        objectName: "longMessageView"
        readonly property QtObject search: screen.model.longMessageSearch
        readonly property color ink: screen.model.longMessageForeground
        readonly property color muted: Qt.rgba(ink.r, ink.g, ink.b, 0.5)
        // Dark by the sheet's own colour, whatever the theme.
        readonly property bool sheetDark: 0.2126 * linear(color.r) + 0.7152 * linear(color.g) + 0.0722 * linear(color.b) < 0.5
        function linear(c) { return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4) }
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: parent.height * 0.85
        visible: screen.model.longMessageText !== ""
        color: screen.model.longMessageBackground
        radius: 20
        z: 6
        LayoutMirroring.enabled: screen.model.longMessageRightToLeft
        LayoutMirroring.childrenInherit: true
        onVisibleChanged: if (!visible) searchField.text = ""
        MouseArea { anchors.fill: parent; enabled: parent.visible; Accessible.name: "Message" }
        ColumnLayout {
            anchors.fill: parent
            spacing: 0
            // The handle: dragged down, the sheet closes.
            Item {
                Layout.fillWidth: true
                Layout.preferredHeight: 28
                Rectangle {
                    anchors.centerIn: parent
                    width: 36
                    height: 4
                    radius: 2
                    color: Qt.rgba(longMessage.ink.r, longMessage.ink.g, longMessage.ink.b, 0.4)
                }
                DragHandler {
                    target: null
                    xAxis.enabled: false
                    // The last drag distance: the handler forgets it as it ends.
                    property real lastDy: 0
                    onTranslationChanged: if (active) lastDy = translation.y
                    onActiveChanged: {
                        if (active) lastDy = 0
                        else if (lastDy > 60) screen.model.closeLongMessage()
                    }
                }
            }
            Flickable {
                id: longFlick
                objectName: "longMessageScroll"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                clip: true
                contentWidth: width
                contentHeight: longText.implicitHeight + 8
                NumberAnimation on contentY { id: toMatch; duration: 250; easing.type: Easing.OutCubic; running: false }
                TextEdit {
                    id: longText
                    objectName: "longMessageText"
                    width: longFlick.width
                    readonly property bool marked: longMessage.search.highlightedHtml !== ""
                    text: marked ? longMessage.search.highlightedHtml : longMessage.search.displayHtml
                    textFormat: TextEdit.RichText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    font.pixelSize: 16
                    color: longMessage.ink
                    horizontalAlignment: screen.model.longMessageRightToLeft ? TextEdit.AlignRight : TextEdit.AlignLeft
                    selectionColor: longMessage.sheetDark ? Qt.rgba(1, 1, 1, 0.34) : Qt.rgba(0, 0, 0, 0.26)
                    selectedTextColor: longMessage.ink
                    onLinkActivated: link => screen.model.longMessageLinkActivated(link)
                    HoverHandler {
                        cursorShape: longText.hoveredLink.length > 0 ? Qt.PointingHandCursor : Qt.IBeamCursor
                    }
                    // Watches a selection drag without taking it from the text.
                    PointHandler {
                        id: selectDrag
                        target: null
                        acceptedButtons: Qt.LeftButton
                    }
                }
                function showMatch() {
                    const at = longMessage.search.currentOffset
                    if (at < 0 || contentHeight <= height) return
                    const r = longText.positionToRectangle(at)
                    const target = Math.max(0, Math.min(contentHeight - height, r.y - height / 2 + 11))
                    toMatch.to = target
                    toMatch.restart()
                }
                Connections {
                    target: longMessage.search
                    function onChanged() { Qt.callLater(longFlick.showMatch) }
                }
                // A selection dragged to or past an edge scrolls the text (a 22 high caret
                // box past the edge, at 30 times its distance a second) and the selection
                // follows the pointer into the text that came into view.
                readonly property real pointerY: selectDrag.active ? selectDrag.point.position.y - contentY : 0
                function edgeDistance(y) {
                    if (y + 22 > height) return y + 22 - height
                    if (y < 0) return y
                    return 0
                }
                function autoScrollStep(pointerX, y, seconds) {
                    const distance = edgeDistance(y)
                    if (distance === 0 || contentHeight <= height) return 0
                    const before = contentY
                    contentY = Math.max(0, Math.min(contentHeight - height, contentY + distance * 30 * seconds))
                    longText.moveCursorSelection(longText.positionAt(pointerX, y + contentY), TextEdit.SelectCharacters)
                    return contentY - before
                }
                FrameAnimation {
                    running: selectDrag.active && longText.selectedText !== "" && longFlick.edgeDistance(longFlick.pointerY) !== 0
                    onTriggered: longFlick.autoScrollStep(selectDrag.point.position.x, longFlick.pointerY, frameTime)
                }
            }
            Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(longMessage.ink.r, longMessage.ink.g, longMessage.ink.b, 0.15) }
            Rectangle {
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.topMargin: 8
                Layout.bottomMargin: 24
                height: 44
                radius: 20
                color: Qt.tint(longMessage.color, Qt.rgba(longMessage.ink.r, longMessage.ink.g, longMessage.ink.b, 0.1))
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 12
                    anchors.rightMargin: 8
                    spacing: 6
                    GlyphIcon { glyph: "search"; size: 20; tint: longMessage.muted }
                    TextField {
                        id: searchField
                        objectName: "longMessageSearchField"
                        Layout.fillWidth: true
                        placeholderText: "Search in message"
                        placeholderTextColor: longMessage.muted
                        color: longMessage.ink
                        font.pixelSize: 14
                        background: null
                        Accessible.name: "Search in message"
                        onTextChanged: longMessage.search.search(text)
                    }
                    Label {
                        textFormat: Text.PlainText
                        visible: longMessage.search.query !== ""
                        text: longMessage.search.counter
                        font.pixelSize: 12
                        color: longMessage.muted
                    }
                    Repeater {
                        model: longMessage.search.query !== "" ? ["keyboard_up", "keyboard_down"] : []
                        delegate: Rectangle {
                            id: step
                            required property string modelData
                            readonly property bool enabledStep: longMessage.search.matchCount > 0
                            width: 28
                            height: 28
                            radius: 14
                            color: Qt.rgba(longMessage.ink.r, longMessage.ink.g, longMessage.ink.b, enabledStep ? 0.15 : 0.07)
                            GlyphIcon { anchors.centerIn: parent; glyph: step.modelData; size: 20; tint: step.enabledStep ? longMessage.ink : longMessage.muted }
                            Clickable {
                                anchors.fill: parent
                                tapHandled: step.enabledStep
                                accessibleName: step.modelData === "keyboard_up" ? "Previous match" : "Next match"
                                onTapped: step.modelData === "keyboard_up" ? longMessage.search.previous() : longMessage.search.next()
                            }
                        }
                    }
                    Rectangle {
                        visible: longMessage.search.query !== ""
                        width: 28
                        height: 28
                        radius: 14
                        color: "#E53935"
                        GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: 18; tint: "white" }
                        Clickable {
                            anchors.fill: parent
                            tapHandled: parent.visible
                            accessibleName: "Close the search"
                            onTapped: searchField.text = ""
                        }
                    }
                }
            }
        }
    }

    // The gallery of the conversation's images and videos, on the tapped one.
    MediaGalleryView { anchors.fill: parent; z: 5; gallery: screen.model.gallery }

    // A tapped image or video, full screen.
    MediaViewerHost { anchors.fill: parent; z: 6 }

    // The message menu of a pressed bubble, over the whole screen.
    MessageContextMenu {
        parent: screen
        menu: screen.model.messageMenu
        colors: screen.colors
    }

    // A send preview of shared content, over the whole conversation.
    SendPreviewHostView { anchors.fill: parent; z: 7; host: screen.model.sendPreviews; colors: screen.colors }

    ForwardSheetView { model: screen.model.forwardSheet; colors: screen.colors }
    ChatRetentionSheetView { model: screen.model.retentionSheet; colors: screen.colors }
    ReactionEmojiSheetView { model: screen.model.reactionEmojiSheet; colors: screen.colors }
    ReactorsSheetView { model: screen.model.reactorsSheet; colors: screen.colors }
    ReplyThreadView { model: screen.model.replyThread; colors: screen.colors }
    InChatSearchFilterSheet { id: searchFilters; search: screen.model.search; colors: screen.colors }
    SearchSenderPickerSheet { model: screen.model.search.senderPicker; colors: screen.colors }
    AvatarActionsSheetView { model: screen.model.avatarActions; colors: screen.colors }
    // The avatar sheet's "Forward" and "Set nickname" open over it.
    ForwardSheetView { model: screen.model.personActions.forwardSheet; colors: screen.colors }
    NicknameDialog {
        dialog: screen.model.personActions.nicknameDialog
        colors: screen.colors
        onCancelled: screen.model.personActions.closeNicknameDialog()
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
