import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// "Calls": the call history, newest first under day headers, with "Call back" on each row.
Page {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    readonly property color muted: colors ? colors.outline : "#757575"
    readonly property color errorColor: colors ? colors.error : "#B00020"
    implicitWidth: 400
    implicitHeight: 640

    background: Rectangle { color: screen.colors ? screen.colors.background : "white" }

    header: ToolBar {
        contentHeight: 48
        background: Rectangle { color: screen.colors ? screen.colors.surface : "#F6F6F6" }
        RowLayout {
            anchors.fill: parent
            ToolButton {
                visible: screen.pages !== null && !screen.model.searchMode
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 22; tint: Material.foreground } }
                Accessible.name: "Back"
                onClicked: screen.pages.pop()
            }
            ToolButton {
                visible: screen.model.searchMode
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 22; tint: Material.foreground } }
                Accessible.name: "Close search"
                onClicked: { searchField.text = ""; screen.model.setSearchMode(false) }
            }
            Label {
                visible: !screen.model.searchMode
                Layout.fillWidth: true
                Layout.leftMargin: screen.pages !== null ? 0 : 16
                text: "Calls"
                font.bold: true
                font.pixelSize: 20
            }
            TextField {
                id: searchField
                visible: screen.model.searchMode
                Layout.fillWidth: true
                Layout.preferredHeight: 40
                placeholderText: "Search by name"
                Accessible.name: "Search by name"
                onTextEdited: screen.model.setQuery(text)
            }
            Button {
                visible: screen.model.searchMode
                flat: true
                text: screen.model.filterLabel
                Accessible.name: "Filter " + screen.model.filterLabel
                onClicked: screen.model.toggleFilter()
            }
            ToolButton {
                visible: !screen.model.searchMode
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "search"; size: 22; tint: Material.foreground } }
                Accessible.name: "Search"
                onClicked: { screen.model.setSearchMode(true); searchField.forceActiveFocus() }
            }
            ToolButton {
                visible: !screen.model.searchMode
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "more"; size: 22; tint: Material.foreground } }
                Accessible.name: "More"
                onClicked: moreMenu.open()
                Menu {
                    id: moreMenu
                    MenuItem { text: "Clear call history"; onTriggered: screen.model.clearHistory() }
                }
            }
        }
    }

    Label {
        anchors.centerIn: parent
        visible: !screen.model.signedIn
        text: "Sign in to see your call history."
        color: screen.muted
    }
    BusyIndicator { anchors.centerIn: parent; running: screen.model.signedIn && screen.model.loading; visible: running }
    Label {
        anchors.centerIn: parent
        width: parent.width - 48
        visible: screen.model.signedIn && !screen.model.loading && screen.model.errorText.length > 0
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: "Could not load call history.\n" + screen.model.errorText
    }
    Label {
        objectName: "callsEmpty"
        anchors.centerIn: parent
        width: parent.width - 48
        visible: screen.model.signedIn && !screen.model.loading && screen.model.errorText.length === 0
                 && screen.model.rows.length === 0
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: screen.model.emptyText
        color: screen.muted
    }

    ListView {
        id: list
        anchors.fill: parent
        clip: true
        model: screen.model.rows
        delegate: ColumnLayout {
            id: row
            required property var modelData
            required property int index
            width: list.width
            spacing: 0
            RowLayout {
                visible: row.modelData.header.length > 0
                Layout.fillWidth: true
                Layout.topMargin: 12
                Layout.bottomMargin: 4
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(screen.muted.r, screen.muted.g, screen.muted.b, 0.3) }
                Label {
                    textFormat: Text.PlainText
                    text: row.modelData.header
                    font.pixelSize: 12
                    color: row.modelData.headerToday ? (screen.colors ? screen.colors.primary : "blue") : screen.muted
                }
                Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(screen.muted.r, screen.muted.g, screen.muted.b, 0.3) }
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 8
                Layout.preferredHeight: 64
                spacing: 12
                // The other party's picture, their initial while none is held.
                Item {
                    objectName: "callRowAvatar"
                    width: 48; height: 48
                    UserAvatar {
                        visible: row.modelData.peerId.length > 0
                        avatarState: row.modelData.avatar
                        radiusPx: 24
                        initials: row.modelData.initial
                        background: row.modelData.avatarBackground
                        foreground: row.modelData.avatarForeground
                    }
                    Rectangle {
                        visible: row.modelData.peerId.length === 0
                        anchors.fill: parent
                        radius: 24
                        color: Qt.rgba(screen.muted.r, screen.muted.g, screen.muted.b, 0.25)
                        GlyphIcon { anchors.centerIn: parent; glyph: "person"; size: 26; tint: screen.muted }
                    }
                    // The sheet of the caller or callee.
                    MouseArea {
                        anchors.fill: parent
                        enabled: row.modelData.peerId.length > 0 && screen.model.avatarActions !== null
                        cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                        Accessible.name: "Avatar of " + row.modelData.name
                        onClicked: screen.model.openAvatarSheet(row.index)
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        Layout.fillWidth: true
                        textFormat: Text.PlainText
                        text: row.modelData.name
                        font.bold: true
                        elide: Text.ElideRight
                        color: row.modelData.missed ? screen.errorColor : Material.foreground
                    }
                    RowLayout {
                        spacing: 4
                        GlyphIcon {
                            glyph: row.modelData.icon === "missed" ? "call_missed"
                                   : (row.modelData.icon === "outgoing" ? "call_made" : "call_received")
                            size: 16
                            tint: row.modelData.missed ? screen.errorColor : screen.muted
                        }
                        Label {
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            text: row.modelData.statusLine
                            elide: Text.ElideRight
                            color: row.modelData.missed ? screen.errorColor : screen.muted
                        }
                    }
                }
                Label { textFormat: Text.PlainText; text: row.modelData.time; color: screen.muted }
                ToolButton {
                    visible: row.modelData.peerId.length > 0
                    contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "call"; size: 22; tint: Material.foreground } }
                    Accessible.name: "Call back"
                    ToolTip.visible: hovered
                    ToolTip.text: "Call back"
                    onClicked: screen.model.callBack(row.index)
                }
            }
        }
    }

    Loader {
        active: screen.model.avatarActions !== null
        sourceComponent: Component {
            AvatarActionsSheetView { model: screen.model.avatarActions; colors: screen.colors }
        }
    }
    // The sheet's "Forward" and "Set nickname" open over it.
    Loader {
        active: screen.model.personActions !== null
        sourceComponent: Component {
            ForwardSheetView { model: screen.model.personActions.forwardSheet; colors: screen.colors }
        }
    }
    Loader {
        active: screen.model.personActions !== null
        sourceComponent: Component {
            NicknameDialog {
                dialog: screen.model.personActions.nicknameDialog
                colors: screen.colors
                onCancelled: screen.model.personActions.closeNicknameDialog()
            }
        }
    }
}
