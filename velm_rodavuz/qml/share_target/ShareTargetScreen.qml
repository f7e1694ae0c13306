import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// "Send to": what another program shared, and the conversations to hand it to. A tap on a
// conversation opens it with the shared content; the back arrow leaves without sending.
Page {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    readonly property color muted: colors ? colors.outline : "#757575"
    readonly property color fg: colors ? colors.onSurface : "#1C1B1F"
    readonly property color primary: colors ? colors.primary : "#6750A4"
    readonly property color card: colors ? colors.surfaceContainer : "#ECE6F0"

    background: Rectangle { color: screen.colors ? screen.colors.background : "white" }

    header: ToolBar {
        background: Rectangle { color: screen.colors ? screen.colors.surface : "#F6F6F6" }
        RowLayout {
            anchors.fill: parent
            ToolButton {
                visible: screen.pages !== null
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: 22; tint: Material.foreground } }
                Accessible.name: "Close"
                onClicked: screen.pages.pop()
            }
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: screen.pages !== null ? 0 : 16
                text: "Send to..."
                font.bold: true
                font.pixelSize: 20
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            objectName: "shareBanner"
            Layout.fillWidth: true
            implicitHeight: bannerRow.implicitHeight + 24
            color: Qt.rgba(screen.primary.r, screen.primary.g, screen.primary.b, 0.15)
            RowLayout {
                id: bannerRow
                anchors.fill: parent
                anchors.margins: 12
                anchors.leftMargin: 16
                spacing: 12
                GlyphIcon { glyph: "share"; size: 22; tint: screen.primary }
                Label {
                    Layout.fillWidth: true
                    text: "Select a chat or search for a user"
                    font.pixelSize: 16
                    font.weight: Font.Medium
                    color: screen.fg
                    wrapMode: Text.Wrap
                }
            }
        }

    ColumnLayout {
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.margins: 16
        spacing: 12

        // What is shared.
        Rectangle {
            objectName: "sharePreview"
            Layout.fillWidth: true
            implicitHeight: previewRow.implicitHeight + 24
            radius: 12
            color: screen.card
            RowLayout {
                id: previewRow
                anchors.fill: parent
                anchors.margins: 12
                spacing: 12
                Row {
                    spacing: 4
                    visible: screen.model.previewImages.length > 0
                    Repeater {
                        model: screen.model.previewImages
                        delegate: Image {
                            required property string modelData
                            width: screen.model.previewImages.length > 1 ? 48 : 72
                            height: width
                            source: modelData
                            sourceSize.width: 144
                            sourceSize.height: 144
                            fillMode: Image.PreserveAspectCrop
                            asynchronous: true
                        }
                    }
                }
                Rectangle {
                    visible: screen.model.previewImages.length === 0
                    width: 48; height: 48; radius: 24
                    color: Qt.rgba(screen.primary.r, screen.primary.g, screen.primary.b, 0.15)
                    GlyphIcon {
                        anchors.centerIn: parent
                        size: 24
                        tint: screen.primary
                        glyph: {
                            switch (screen.model.previewKind) {
                            case "video": return "videocam"
                            case "document": return "description"
                            case "contact": return "person"
                            case "text": return "chat"
                            case "unavailable": return "error"
                            default: return "attach_file"
                            }
                        }
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        text: screen.model.previewTitle
                        font.weight: Font.DemiBold
                        color: screen.fg
                        elide: Text.ElideRight
                    }
                    Label {
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        text: screen.model.previewDetail
                        color: screen.muted
                        wrapMode: Text.Wrap
                        maximumLineCount: 3
                        elide: Text.ElideRight
                    }
                }
            }
        }

        TextField {
            id: search
            objectName: "shareSearch"
            Layout.fillWidth: true
            visible: screen.model.canShare
            placeholderText: "Search chats or users..."
            Accessible.name: "Search chats or users"
            leftPadding: 40
            rightPadding: 40
            background: Rectangle { radius: 12; color: screen.card }
            GlyphIcon { glyph: "search"; size: 20; tint: screen.muted; anchors.left: parent.left; anchors.leftMargin: 12; anchors.verticalCenter: parent.verticalCenter }
            ToolButton {
                visible: search.text !== ""
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                Accessible.name: "Clear search"
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: 18; tint: screen.muted } }
                onClicked: {
                    search.text = ""
                    screen.model.setQuery("")
                }
            }
            onTextEdited: screen.model.setQuery(text)
        }

        ListView {
            id: list
            objectName: "shareTargets"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: screen.model.canShare
            clip: true
            enabled: !screen.model.busy
            model: screen.model.rows
            header: Label {
                visible: screen.model.showConversationsHeader
                height: visible ? implicitHeight : 0
                text: "Conversations"
                color: screen.muted
                font.pixelSize: 12
                font.weight: Font.DemiBold
                font.letterSpacing: 0.5
                bottomPadding: 4
            }
            delegate: ItemDelegate {
                id: row
                required property var modelData
                width: ListView.view.width
                Accessible.name: "Send to " + modelData.title
                // A row whose person is still read takes no tap.
                enabled: modelData.state !== "loading"
                onClicked: screen.model.pick(modelData.id)
                contentItem: RowLayout {
                    spacing: 12
                    ForwardRowAvatar { row: row.modelData; colors: screen.colors; radiusPx: 22 }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 8
                            UserNameShimmerBar { visible: row.modelData.placeholder === true; implicitWidth: 140 }
                            Label {
                                visible: row.modelData.placeholder !== true
                                textFormat: Text.PlainText
                                Layout.fillWidth: true
                                text: row.modelData.title
                                font.pixelSize: 16
                                color: screen.fg
                                elide: Text.ElideRight
                            }
                            Item { visible: row.modelData.placeholder === true; Layout.fillWidth: true }
                            Label {
                                objectName: "shareRowTime"
                                visible: row.modelData.time !== ""
                                textFormat: Text.PlainText
                                text: row.modelData.time
                                font.pixelSize: 12
                                color: row.modelData.unreadCount > 0 ? screen.primary : screen.muted
                            }
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 8
                            Label {
                                textFormat: Text.PlainText
                                Layout.fillWidth: true
                                visible: row.modelData.subtitle !== ""
                                text: row.modelData.subtitle
                                color: screen.muted
                                elide: Text.ElideRight
                                maximumLineCount: 1
                            }
                            Rectangle {
                                objectName: "shareRowUnread"
                                visible: row.modelData.unreadCount > 0
                                radius: height / 2
                                implicitHeight: 20
                                implicitWidth: Math.max(20, unread.implicitWidth + 10)
                                color: screen.primary
                                Label {
                                    id: unread
                                    anchors.centerIn: parent
                                    textFormat: Text.PlainText
                                    text: row.modelData.unreadCount > 99 ? "99+" : String(row.modelData.unreadCount)
                                    font.pixelSize: 11
                                    font.weight: Font.DemiBold
                                    color: screen.colors ? screen.colors.onPrimary : "white"
                                }
                            }
                        }
                    }
                }
            }
            footer: Column {
                width: list.width
                Label {
                    visible: screen.model.showPeopleHeader
                    text: "People"
                    color: screen.muted
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    font.letterSpacing: 0.5
                    topPadding: 8
                    bottomPadding: 4
                }
                BusyIndicator { visible: screen.model.searching || screen.model.busy; running: visible; anchors.horizontalCenter: parent.horizontalCenter }
                Repeater {
                    model: screen.model.people
                    delegate: ItemDelegate {
                        id: person
                        required property var modelData
                        width: list.width
                        Accessible.name: "Send to @" + modelData.username
                        onClicked: screen.model.pickUser(modelData.index)
                        contentItem: RowLayout {
                            spacing: 12
                            ColorfulAvatar {
                                radiusPx: 22
                                initials: person.modelData.initial
                                background: person.modelData.avatarBackground
                                foreground: person.modelData.avatarForeground
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 0
                                Label { textFormat: Text.PlainText; Layout.fillWidth: true; text: person.modelData.name; font.pixelSize: 16; font.weight: Font.DemiBold; color: screen.fg; elide: Text.ElideRight }
                                Label { textFormat: Text.PlainText; text: "@" + person.modelData.username; color: screen.muted }
                            }
                        }
                    }
                }
            }
        }

        Column {
            Layout.alignment: Qt.AlignHCenter
            Layout.fillHeight: true
            visible: screen.model.canShare && screen.model.emptyText !== ""
            spacing: 8
            GlyphIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                visible: screen.model.emptyText === "No conversations yet"
                glyph: "chat_bubble_outline"; size: 64; tint: screen.muted
            }
            Label {
                textFormat: Text.PlainText
                anchors.horizontalCenter: parent.horizontalCenter
                text: screen.model.emptyText
                color: screen.muted
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                visible: screen.model.emptyText === "No conversations yet"
                text: "Search for a user to send to"
                color: screen.muted
            }
        }
        Item {
            Layout.fillHeight: true
            visible: !screen.model.canShare
        }
    }
    }
}
