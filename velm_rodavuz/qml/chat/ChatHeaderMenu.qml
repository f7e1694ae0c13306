import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// The header's menu of the conversation, each entry with its icon: "Search" (the search mode),
// "Starred messages", "Auto-delete", "Clear Chat" with its dialog, in the notes chat listing or
// hiding it in the chat list, elsewhere reporting and blocking.
ToolButton {
    id: button
    objectName: "chatHeaderMenu"
    required property QtObject model
    property QtObject colors: null
    readonly property color errorColor: colors ? colors.error : "#B3261E"
    readonly property color muted: colors ? colors.outline : "#79747E"

    contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "more"; size: 22; tint: Material.foreground } }
    Accessible.name: "More options"
    // The menu and its dialog are made when first opened: the header is made with every
    // opening of a chat.
    onClicked: {
        menuHost.active = true
        menuHost.item.open()
    }
    function openClearDialog() {
        dialogHost.active = true
        dialogHost.item.kept = []
        dialogHost.item.open()
    }

    Loader {
        id: menuHost
        active: false
        sourceComponent: Component {
            Menu {
                id: menu
                objectName: "chatHeaderMenuList"
                parent: button
                // A popup takes its theme from the window, not from where it is declared.
                Material.theme: parent ? parent.Material.theme : Material.Light
                y: button.height
                ChatMenuEntry {
                    objectName: "chatHeaderSearch"
                    glyph: "search"
                    text: "Search"
                    Accessible.name: text
                    onTriggered: button.model.search.enter()
                }
                ChatMenuEntry {
                    objectName: "starredMessagesEntry"
                    visible: button.model.hasStarredList ?? false
                    height: visible ? implicitHeight : 0
                    glyph: "star"
                    glyphTint: "#FFB300"
                    text: "Starred messages"
                    Accessible.name: text
                    onTriggered: button.model.openStarredMessages()
                }
                ChatMenuEntry {
                    glyph: "timer"
                    text: "Auto-delete"
                    Accessible.name: text
                    onTriggered: button.model.openAutoDelete()
                }
                ChatMenuEntry {
                    glyph: "cleaning_services"
                    ink: button.errorColor
                    text: "Clear Chat"
                    Accessible.name: text
                    onTriggered: button.openClearDialog()
                }
                ChatMenuEntry {
                    visible: button.model.isNoteToSelf
                    height: visible ? implicitHeight : 0
                    glyph: button.model.noteToSelfHidden ? "bookmark_added" : "bookmark_remove"
                    text: button.model.noteToSelfHidden ? "Show in chat list" : "Hide from chat list"
                    Accessible.name: text
                    onTriggered: button.model.toggleNoteToSelfHidden()
                }
                ChatMenuEntry {
                    objectName: "reportUserEntry"
                    visible: !button.model.isNoteToSelf
                    height: visible ? implicitHeight : 0
                    glyph: "flag"
                    ink: button.errorColor
                    text: "Report User"
                    Accessible.name: text
                    onTriggered: button.model.showReportUserDialog()
                }
                ChatMenuEntry {
                    objectName: "blockUserEntry"
                    visible: !button.model.isNoteToSelf
                    height: visible ? implicitHeight : 0
                    glyph: "block"
                    ink: button.errorColor
                    text: "Block User"
                    Accessible.name: text
                    onTriggered: button.model.showBlockUserDialog()
                }
            }

        }
    }

    Loader {
        id: dialogHost
        active: false
        sourceComponent: Component {
            ThemedDialog {
                id: clearDialog
                objectName: "clearChatDialog"
                parent: Overlay.overlay
                colors: button.colors
                property var kept: []
                title: "Clear Chat"
                modal: true
                width: Math.min(parent.width - 48, 440)
                x: (parent.width - width) / 2
                y: Math.max(0, (parent.height - height) / 2)
                ColumnLayout {
                    anchors.fill: parent
                    spacing: 4
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: "This permanently deletes messages and media in this chat from your device. The chat stays in your list."
                    }
                    Label { text: "Keep some content?"; font.pixelSize: 13; color: button.muted; Layout.topMargin: 8 }
                    Repeater {
                        model: ["text messages", "documents", "photos & videos", "voice messages", "links"]
                        delegate: CheckBox {
                            required property string modelData
                            required property int index
                            text: "Keep " + modelData
                            Accessible.name: text
                            padding: 2
                            checked: clearDialog.kept.indexOf(index) >= 0
                            onToggled: {
                                const next = clearDialog.kept.filter(i => i !== index)
                                if (checked) next.push(index)
                                clearDialog.kept = next
                            }
                        }
                    }
                }
                footer: DialogButtonBox {
                    Button { text: "Cancel"; flat: true; Accessible.name: text; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
                    Button {
                        objectName: "clearChatConfirm"
                        text: "Clear Chat"
                        flat: true
                        Material.foreground: button.errorColor
                        Accessible.name: text
                        DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
                    }
                }
                onAccepted: if (kept.length < 5) button.model.clearChat(kept)
            }
        }
    }
}
