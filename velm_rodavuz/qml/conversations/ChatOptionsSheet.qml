import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// A chat row's options on the chat list: mute, clear, hide, delete, report and block.
BottomSheet {
    id: optionsSheet
    // The chat list screen whose row it is about.
    required property QtObject host
    objectName: "chatOptionsSheet"
    colors: host.colors
    onClosed: host.screenState.closeChatOptions()
    RowLayout {
        x: 20
        width: parent.width - 40
        height: 56
        spacing: 14
        NoteToSelfAvatar { visible: host.screenState.optionsIsNoteToSelf; radiusPx: 20 }
        ColorfulAvatar {
            visible: !host.screenState.optionsIsNoteToSelf
            radiusPx: 20
            initials: host.screenState.optionsAvatarInitial
            background: host.screenState.optionsAvatarBackground
            foreground: host.screenState.optionsAvatarForeground
        }
        Label {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: host.screenState.optionsTitle
            // The sheet lies in the window's overlay, outside the page's theme.
            color: host.textColor
            font.pixelSize: 22
            font.weight: Font.DemiBold
            elide: Text.ElideRight
            maximumLineCount: 1
        }
    }
    SheetEntry {
        glyph: host.screenState.optionsMuted ? "bell_ring" : "bell_off"
        title: host.screenState.optionsMuted ? "Unmute" : "Mute notifications"
        subtitle: host.screenState.optionsMuted ? "" : "You'll still be notified when mentioned"
        tint: host.textColor
        subtitleColor: host.outline
        onClicked: host.screenState.toggleChatMute()
    }
    SheetEntry {
        objectName: "chatOptionsClear"
        glyph: "cleaning_services"
        title: "Clear Chat"
        tint: host.textColor
        onClicked: host.screenState.clearChatFromOptions()
    }
    SheetEntry {
        objectName: "chatOptionsHide"
        visible: host.screenState.optionsIsNoteToSelf
        height: visible ? implicitHeight : 0
        glyph: "bookmark_remove"
        title: "Hide from chat list"
        tint: host.textColor
        onClicked: host.screenState.hideNoteToSelfFromOptions()
    }
    SheetEntry {
        objectName: "chatOptionsDelete"
        glyph: "delete"
        title: "Delete Chat"
        tint: host.errorColor
        onClicked: host.screenState.deleteChatFromOptions()
    }
    SheetEntry {
        objectName: "chatOptionsReport"
        visible: host.screenState.optionsIsDirect
        height: visible ? implicitHeight : 0
        glyph: "flag"
        title: "Report"
        tint: host.errorColor
        onClicked: host.screenState.reportFromOptions()
    }
    SheetEntry {
        objectName: "chatOptionsBlock"
        visible: host.screenState.optionsIsDirect
        height: visible ? implicitHeight : 0
        glyph: host.screenState.optionsBlocked ? "lock_open" : "block"
        title: host.screenState.optionsBlocked ? "Unblock" : "Block"
        tint: host.screenState.optionsBlocked ? (host.colors ? host.colors.primary : "#6750A4") : host.errorColor
        onClicked: host.screenState.blockFromOptions()
    }
}
