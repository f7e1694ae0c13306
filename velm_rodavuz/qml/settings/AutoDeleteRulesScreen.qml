import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// "Auto-delete old messages": the default rule and the per-chat overrides; tapping a rule
// edits it, its close button turns it off.
Page {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    readonly property color muted: colors ? colors.outline : "#757575"
    readonly property color primary: colors ? colors.primary : Material.accentColor
    readonly property color errorColor: colors ? colors.error : "#B3261E"
    readonly property color surface: colors ? colors.surface : "#FFFFFF"
    implicitWidth: 400
    implicitHeight: 640

    background: Rectangle { color: screen.colors ? screen.colors.background : "white" }

    header: ToolBar {
        contentHeight: 48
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
                text: "Auto-delete old messages"
                font.bold: true
                font.pixelSize: 20
                elide: Text.ElideRight
            }
        }
    }

    RuleEditorSheetView { model: screen.model.editor; colors: screen.colors }
    ChatMultiSelectSheetView { model: screen.model.chatPicker; colors: screen.colors }

    BusyIndicator { anchors.centerIn: parent; running: screen.model.loading; visible: running }

    Flickable {
        anchors.fill: parent
        visible: !screen.model.loading
        contentHeight: column.implicitHeight + 24
        clip: true
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 0
            Label {
                Layout.fillWidth: true
                Layout.margins: 16
                text: "Automatically remove old content. Rules are applied each time you open the app. This only affects this device."
                wrapMode: Text.Wrap
                font.pixelSize: 13
                color: screen.muted
            }
            Label { text: "Default rule"; color: screen.primary; font.pixelSize: 13; font.weight: Font.DemiBold; Layout.leftMargin: 16 }
            ItemDelegate {
                objectName: "globalRule"
                Layout.fillWidth: true
                Accessible.name: "Default rule"
                onClicked: screen.model.editGlobal()
                contentItem: RowLayout {
                    spacing: 16
                    GlyphIcon {
                        glyph: screen.model.hasGlobal ? "schedule" : "timer_off"
                        size: 24
                        tint: screen.model.hasGlobal ? screen.primary : Material.foreground
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label { textFormat: Text.PlainText; text: screen.model.globalTitle; font.pixelSize: 15; elide: Text.ElideRight; Layout.fillWidth: true }
                        Label {
                            textFormat: Text.PlainText
                            text: screen.model.globalSubtitle
                            font.pixelSize: 12
                            color: screen.muted
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                    }
                    ToolButton {
                        visible: screen.model.hasGlobal
                        Accessible.name: "Turn off"
                        ToolTip.visible: hovered
                        ToolTip.text: "Turn off"
                        contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: 20; tint: screen.muted } }
                        onClicked: screen.model.removeGlobal()
                    }
                    GlyphIcon { visible: !screen.model.hasGlobal; glyph: "next"; size: 22; tint: screen.muted }
                }
            }
            Rectangle {
                visible: screen.model.chatRules.length > 0
                Layout.fillWidth: true
                Layout.topMargin: 8
                implicitHeight: 1
                color: Qt.rgba(screen.muted.r, screen.muted.g, screen.muted.b, 0.25)
            }
            Label {
                visible: screen.model.chatRules.length > 0
                text: "Per-chat overrides"
                color: screen.primary
                font.pixelSize: 13
                font.weight: Font.DemiBold
                Layout.leftMargin: 16
                Layout.topMargin: 12
            }
            Label {
                visible: screen.model.chatRules.length > 0
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.topMargin: 4
                text: "Chats with their own setting (changed from the chat\u2019s menu). \u201cOff\u201d chats are excluded from the rule above."
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: screen.muted
            }
            Repeater {
                model: screen.model.chatRules
                delegate: ItemDelegate {
                    id: tile
                    required property var modelData
                    Layout.fillWidth: true
                    Accessible.name: modelData.title
                    onClicked: screen.model.editChat(modelData.chatId)
                    contentItem: RowLayout {
                        spacing: 16
                        Item {
                            width: 44; height: 44
                            NoteToSelfAvatar { visible: tile.modelData.avatar === "notes"; anchors.centerIn: parent; radiusPx: 20 }
                            ColorfulAvatar {
                                visible: tile.modelData.avatar === "person"
                                anchors.centerIn: parent
                                radiusPx: 20
                                initials: tile.modelData.title.charAt(0).toUpperCase()
                                background: Qt.rgba(screen.primary.r, screen.primary.g, screen.primary.b, 0.2)
                                foreground: screen.primary
                            }
                            Rectangle {
                                visible: tile.modelData.avatar === "group" || tile.modelData.avatar === "plain"
                                anchors.centerIn: parent
                                width: 40; height: 40; radius: 20
                                color: screen.colors ? screen.colors.surfaceContainer : "#EEEEEE"
                                GlyphIcon {
                                    anchors.centerIn: parent
                                    visible: tile.modelData.avatar === "group"
                                    glyph: "group"; size: 22; tint: screen.muted
                                }
                            }
                            Rectangle {
                                anchors.right: parent.right
                                anchors.bottom: parent.bottom
                                width: 18; height: 18; radius: 9
                                color: screen.surface
                                GlyphIcon {
                                    anchors.centerIn: parent
                                    size: 14
                                    glyph: tile.modelData.action === "off" ? "timer_off"
                                         : tile.modelData.action === "delete" ? "delete_forever" : "auto_delete"
                                    tint: tile.modelData.action === "off" ? screen.muted
                                        : tile.modelData.action === "delete" ? screen.errorColor : screen.primary
                                }
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label { textFormat: Text.PlainText; text: tile.modelData.title; font.pixelSize: 15; elide: Text.ElideRight; maximumLineCount: 1; Layout.fillWidth: true }
                            Label { textFormat: Text.PlainText; text: tile.modelData.subtitle; font.pixelSize: 12; color: screen.muted; wrapMode: Text.Wrap; Layout.fillWidth: true }
                        }
                        ToolButton {
                            Accessible.name: "Turn off " + tile.modelData.title
                            ToolTip.visible: hovered
                            ToolTip.text: "Turn off"
                            contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: 20; tint: screen.muted } }
                            onClicked: screen.model.removeChat(tile.modelData.chatId)
                        }
                    }
                }
            }
        }
    }
}
