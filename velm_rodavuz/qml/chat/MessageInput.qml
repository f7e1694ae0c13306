import QtQuick
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import velm.widgets 1.0
import "../components"

// The input bar under a conversation: the edit or reply banner, the mention picker, the
// length counter and the text field with its send button. What it shows and sends is the
// view-model's; the field forwards every edit, caret move and Enter to it.
Rectangle {
    id: bar
    required property QtObject input
    required property QtObject colors
    // Off where a picture is taken at once.
    property bool animated: true
    // The panels and the voice side (ComposerExtras); none in the settings preview.
    property QtObject extras: null
    readonly property QtObject voice: extras ? extras.voice : null
    readonly property bool hasDraft: voice !== null && voice.hasDraft
    readonly property bool isLocked: voice !== null && voice.isLocked
    readonly property bool isRecording: voice !== null && voice.isRecording

    color: colors.surface
    implicitHeight: column.implicitHeight
    onWidthChanged: input.compact = width < 400

    Rectangle {
        width: parent.width
        height: 1
        color: bar.colors.outline
        opacity: 0.3
    }

    Column {
        id: column
        width: parent.width

        Rectangle {
            visible: bar.input.isEditing
            width: parent.width
            height: 44
            color: bar.colors.surfaceContainer
            Rectangle { width: 3; height: parent.height; color: bar.colors.primary }
            Label {
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                text: "Editing message"
                font.italic: true
            }
            ToolButton {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: 20; tint: bar.colors.onSurface } }
                Accessible.name: "Cancel edit"
                ToolTip.text: "Cancel edit"
                onClicked: bar.input.cancelEdit()
            }
        }

        Rectangle {
            objectName: "replyBanner"
            visible: bar.input.replyBannerVisible
            width: parent.width
            // Two lines of the quote fit; the strip grows for them.
            height: Math.max(52, replyLines.implicitHeight + 12)
            color: bar.colors.surfaceContainer
            Rectangle { objectName: "replyAccent"; width: 4; height: parent.height; color: bar.colors.primary }
            // The quoted picture, video, sticker or GIF; its kind's icon while none loads.
            Rectangle {
                id: replyPicture
                readonly property string type: bar.input.replyMessageType
                visible: bar.input.replyThumbnail !== ""
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                width: 44
                height: 44
                radius: 6
                clip: true
                color: Qt.rgba(bar.colors.onSurface.r, bar.colors.onSurface.g, bar.colors.onSurface.b, 0.12)
                GlyphIcon {
                    anchors.centerIn: parent
                    visible: replyImage.status !== Image.Ready
                    glyph: replyPicture.type === "video" ? "videocam" : replyPicture.type === "gif" ? "gif" : replyPicture.type === "sticker" ? "mood" : "image"
                    size: 16
                    tint: bar.colors.onSurface
                }
                Image {
                    id: replyImage
                    anchors.fill: parent
                    source: replyPicture.visible && bar.input.replyThumbnail !== "missing" ? bar.input.replyThumbnail : ""
                    fillMode: Image.PreserveAspectCrop
                    sourceSize.width: 88
                    asynchronous: true
                }
                Rectangle {
                    visible: replyPicture.type === "video"
                    anchors.centerIn: parent
                    width: 24
                    height: 24
                    radius: 12
                    color: Qt.rgba(0, 0, 0, 0.5)
                    GlyphIcon { anchors.centerIn: parent; glyph: "play"; size: 16; tint: "white" }
                }
            }
            Column {
                id: replyLines
                x: replyPicture.visible ? 64 : 16
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - x - 56
                Label { textFormat: Text.PlainText; text: bar.input.replySenderName; font.pixelSize: 15; font.weight: Font.DemiBold; color: bar.colors.primary; elide: Text.ElideRight; maximumLineCount: 1; width: parent.width }
                Label {
                    objectName: "replyPreviewLine"
                    textFormat: Text.PlainText
                    text: bar.input.replyPreviewText
                    font.pixelSize: 14
                    color: bar.colors.onSurface
                    width: parent.width
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    horizontalAlignment: bar.input.replyRightToLeft ? Text.AlignRight : Text.AlignLeft
                }
            }
            ToolButton {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: 20; tint: bar.colors.onSurface } }
                Accessible.name: "Cancel reply"
                onClicked: bar.input.cancelReply()
            }
        }

        Rectangle {
            id: picker
            visible: bar.input.mentionPickerVisible
            width: parent.width
            height: visible ? Math.min(pickerColumn.implicitHeight, 220) : 0
            color: bar.colors.surface
            clip: true
            Behavior on height { enabled: bar.animated; NumberAnimation { duration: 160; easing.type: Easing.OutCubic } }

            Flickable {
                anchors.fill: parent
                contentHeight: pickerColumn.implicitHeight
                Column {
                    id: pickerColumn
                    width: parent.width
                    Item {
                        width: parent.width
                        height: 36
                        Label { x: 16; anchors.verticalCenter: parent.verticalCenter; text: "Mention someone"; font.weight: Font.DemiBold }
                        ToolButton {
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: 20; tint: bar.colors.onSurface } }
                            Accessible.name: "Dismiss"
                            onClicked: bar.input.dismissMentionPicker()
                        }
                    }
                    ItemDelegate {
                        objectName: "mentionEveryone"
                        visible: bar.input.everyoneOffered
                        width: parent.width
                        Accessible.name: "Everyone"
                        onClicked: bar.input.selectEveryone()
                        contentItem: Row {
                            spacing: 12
                            Rectangle {
                                width: 36
                                height: 36
                                radius: 18
                                anchors.verticalCenter: parent.verticalCenter
                                color: Qt.alpha(bar.colors.primary, 0.15)
                                GlyphIcon { anchors.centerIn: parent; glyph: "group"; size: 20; tint: bar.colors.primary }
                            }
                            Column {
                                anchors.verticalCenter: parent.verticalCenter
                                Label { text: "Everyone"; font.weight: Font.DemiBold }
                                Label { text: "Notify all members"; font.pixelSize: 12; opacity: 0.7 }
                            }
                        }
                    }
                    Repeater {
                        model: bar.input.mentionCandidates
                        ItemDelegate {
                            required property var modelData
                            required property int index
                            width: pickerColumn.width
                            Accessible.name: modelData.label
                            onClicked: bar.input.selectMention(index)
                            contentItem: Row {
                                spacing: 12
                                UserAvatar {
                                    anchors.verticalCenter: parent.verticalCenter
                                    avatarState: modelData.avatar
                                    radiusPx: 18
                                    initials: modelData.initial
                                    background: modelData.background
                                    foreground: modelData.foreground
                                }
                                Column {
                                    anchors.verticalCenter: parent.verticalCenter
                                    Label { textFormat: Text.PlainText; text: modelData.label; elide: Text.ElideRight }
                                    Label {
                                        textFormat: Text.PlainText
                                        visible: modelData.username.length > 0
                                        text: "@" + modelData.username
                                        font.pixelSize: 12
                                        opacity: 0.7
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }

        TabularText {
            objectName: "lengthCounter"
            visible: bar.input.counterVisible
            anchors.right: parent.right
            anchors.rightMargin: 16
            text: bar.input.counterText
            pixelSize: 11
            weight: bar.input.counterLevel >= 2 ? Font.DemiBold : Font.Medium
            color: bar.input.counterLevel === 3 ? bar.colors.error
                 : bar.input.counterLevel === 2 ? Qt.rgba(bar.colors.error.r, bar.colors.error.g, bar.colors.error.b, 0.85)
                 : Qt.rgba(bar.colors.onSurface.r, bar.colors.onSurface.g, bar.colors.onSurface.b, 0.6)
        }

        RowLayout {
            width: parent.width
            spacing: 8

            ToolButton {
                visible: bar.extras !== null && !bar.hasDraft && !bar.isLocked
                enabled: !bar.isRecording
                Layout.leftMargin: 4
                Layout.minimumWidth: bar.input.compact ? 36 : 40
                contentItem: Item {
                    GlyphIcon {
                        anchors.centerIn: parent; glyph: "add"; size: bar.input.compact ? 20 : 24; tint: bar.colors.onSurface
                        rotation: bar.extras && bar.extras.panels.plusIsClose ? 45 : 0
                        Behavior on rotation { NumberAnimation { duration: 200 } }
                    }
                }
                Accessible.name: "Attach"
                onClicked: bar.extras.panels.plusPressed()
            }

            Loader {
                active: bar.hasDraft
                visible: active
                Layout.fillWidth: true
                Layout.leftMargin: 8
                Layout.topMargin: 6
                Layout.bottomMargin: 6
                // A new draft gets a fresh bar and player.
                sourceComponent: VoiceDraftBar { voice: bar.voice; colors: bar.colors }
            }

            Loader {
                active: bar.isLocked
                visible: active
                Layout.fillWidth: true
                Layout.leftMargin: 8
                sourceComponent: LockedRecordingBar { voice: bar.voice; colors: bar.colors }
            }

            ToolButton {
                visible: bar.input.canAttach && bar.extras === null
                Layout.leftMargin: 4
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "attach_file"; size: 22; tint: bar.colors.onSurface } }
                Accessible.name: "Attach file"
                ToolTip.text: "Attach file"
                onClicked: filePicker.open()
            }

            ToolButton {
                visible: bar.input.canAttach
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "person"; size: 22; tint: bar.colors.onSurface } }
                Accessible.name: "Send a contact"
                ToolTip.text: "Send a contact"
                onClicked: contactDialog.open()
            }

            ContactCardSendDialog {
                id: contactDialog
                input: bar.input
                colors: bar.colors
            }

            FileDialog {
                id: filePicker
                title: "Send a file"
                fileMode: FileDialog.OpenFile
                onAccepted: bar.input.attachFile(selectedFile)
            }

            ScrollView {
                visible: !bar.hasDraft && !bar.isLocked
                Layout.fillWidth: true
                Layout.leftMargin: bar.input.canAttach ? 0 : 12
                Layout.topMargin: 6
                Layout.bottomMargin: 6
                Layout.maximumHeight: 5 * 20 + 24

                TextArea {
                    id: field
                    placeholderText: bar.input.hintText
                    wrapMode: TextEdit.Wrap
                    font.pixelSize: bar.input.compact ? 14 : 15
                    horizontalAlignment: bar.input.rightToLeft ? TextEdit.AlignRight : TextEdit.AlignLeft
                    Accessible.name: "Message"
                    background: null

                    Component.onCompleted: {
                        text = bar.input.text
                        cursorPosition = bar.input.cursorPosition
                        // On the desktop a conversation opens ready for typing.
                        if (enabled) forceActiveFocus()
                    }
                    onTextChanged: {
                        if (text === bar.input.text)
                            return
                        const accepted = bar.input.fieldEdited(text, cursorPosition)
                        if (accepted !== text) {
                            // Read first: a new text moves the field's caret, and that move reaches the model.
                            const caret = bar.input.cursorPosition
                            text = accepted
                            cursorPosition = caret
                        }
                    }
                    onCursorPositionChanged: bar.input.caretMoved(selectionStart, selectionEnd)
                    enabled: !bar.isRecording
                    onActiveFocusChanged: {
                        if (!activeFocus) bar.input.focusLost()
                        else if (bar.extras) bar.extras.panels.textFocusGained()
                    }
                    Keys.onPressed: event => {
                        // Ctrl+V or Meta+V alone: a picture on the clipboard goes to its preview.
                        if (event.key === Qt.Key_V && (event.modifiers === Qt.ControlModifier || event.modifiers === Qt.MetaModifier)) {
                            event.accepted = bar.input.pasteImage()
                            return
                        }
                        if (event.key !== Qt.Key_Return || event.isAutoRepeat)
                            return
                        event.accepted = bar.input.enterPressed((event.modifiers & Qt.ShiftModifier) !== 0,
                                                                selectionStart, selectionEnd)
                    }

                    // Mentions drawn styled over the field's plain text.
                    MentionHighlighter {
                        objectName: "mentionHighlighter"
                        document: field.textDocument
                        ranges: bar.input.mentionRanges
                        color: bar.colors.primary
                    }

                    Connections {
                        target: bar.extras ? bar.extras.panels : null
                        function onUnfocusText() { field.focus = false }
                    }
                    Connections {
                        target: bar.voice
                        function onUnfocusText() { field.focus = false }
                    }
                    Connections {
                        target: bar.input
                        function onFocusRequested() {
                            Qt.callLater(() => { if (bar.input.isEditing || bar.input.replyBannerVisible) field.forceActiveFocus() })
                        }
                    }
                    Connections {
                        target: bar.extras ? bar.extras.emoji : null
                        function onPicked(emoji) { bar.input.insertEmoji(emoji) }
                    }

                    Connections {
                        target: bar.input
                        function onTextChanged() {
                            if (field.text !== bar.input.text) {
                                const caret = bar.input.cursorPosition
                                field.text = bar.input.text
                                field.cursorPosition = caret
                            }
                        }
                    }
                }
            }

            ToolButton {
                visible: bar.extras !== null && !bar.input.compact && !bar.hasDraft && !bar.isLocked
                Layout.preferredWidth: 48
                contentItem: Item {
                    GlyphIcon {
                        anchors.centerIn: parent; size: 22; tint: bar.colors.onSurface
                        glyph: bar.extras && bar.extras.panels.showEmojiPanel ? "keyboard" : "mood"
                    }
                }
                Accessible.name: "Emoji"
                ToolTip.text: "Emoji"
                onClicked: bar.extras.panels.toggleEmojiPanel()
            }

            Loader {
                active: bar.extras !== null
                visible: active && !bar.input.hasText && !bar.isLocked && !bar.hasDraft
                Layout.rightMargin: 8
                Layout.preferredWidth: 48
                Layout.preferredHeight: 48
                sourceComponent: VoiceRecordButton { button: bar.voice.button; colors: bar.colors; barWidth: bar.width - 80 }
            }

            RoundButton {
                id: send
                visible: bar.input.hasText || bar.hasDraft || bar.isLocked
                enabled: bar.hasDraft || bar.isLocked || bar.input.canSend
                Layout.rightMargin: 8
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "send"; size: 20; tint: bar.colors.onPrimary } }
                // Not highlighted: a highlighted button draws white text over the primary.
                Material.background: bar.colors.primary
                Material.foreground: bar.colors.onPrimary
                Accessible.name: "Send"
                onClicked: {
                    if (bar.hasDraft) bar.voice.sendDraft()
                    else if (bar.input.hasText) bar.input.submit()
                    else if (bar.isLocked) bar.voice.lockedSend()
                }
                onPressAndHold: bar.input.sendAsAnnouncement()
                background: Rectangle {
                    implicitWidth: 48
                    implicitHeight: 48
                    radius: width / 2
                    color: bar.colors.primary
                    border.width: bar.isLocked && !bar.hasDraft ? 2.5 : 0
                    border.color: bar.colors.error
                }
            }
        }

        Loader {
            active: bar.extras !== null
            width: parent.width
            sourceComponent: ComposerPanelArea { extras: bar.extras; colors: bar.colors; animated: bar.animated }
        }
    }
}
