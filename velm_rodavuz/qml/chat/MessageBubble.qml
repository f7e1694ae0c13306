import QtQuick
import QtQuick.Controls.Material
import QtQuick.Window
import velm.widgets 1.0

// One message row, drawn by its kind: a system notice as a centred chip or card; text in a
// bubble on the row's side (own rows right, others left) with its sender header, quote,
// body and time row; media, stickers and contact cards in the same frame with their
// readable form (the picture when this device has it, else its label, and the caption);
// reaction chips under the bubble. A right click or long press opens the message menu.
Item {
    id: row
    required property QtObject bubble
    property real listWidth: 400
    readonly property bool isSystem: bubble.kind === "system"

    width: listWidth
    implicitHeight: (isSystem ? notice.implicitHeight : column.implicitHeight) + bubble.spacingAbove + bubble.spacingBelow
    // Its columns and rows placed now rather than at the next polish: a list places the
    // next row by this one's height as soon as it is made.
    Component.onCompleted: Positioners.settle(row)

    // The parts a row shows only in some states are made only then: a list makes a screen
    // of rows in one turn.
    Loader {
        id: notice
        active: row.isSystem
        visible: active
        y: row.bubble.spacingAbove
        width: row.width
        sourceComponent: Component {
            SystemNoticeBubble { bubble: row.bubble }
        }
    }

    Column {
        id: column
        visible: !row.isSystem
        y: row.bubble.spacingAbove
        x: row.bubble.isMe ? row.width - width - 8 : 8
        width: Math.min(row.bubble.maxWidth, row.width - 16)
        spacing: 4

        Text {
            textFormat: Text.PlainText
            visible: row.bubble.showSenderHeader
            x: row.bubble.isMe ? parent.width - width - 4 : 4
            text: row.bubble.senderName
            color: row.bubble.senderColor
            font.pixelSize: 15
            font.weight: Font.DemiBold
            LayoutMirroring.enabled: row.bubble.senderRightToLeft
            horizontalAlignment: row.bubble.senderRightToLeft ? Text.AlignRight : Text.AlignLeft
        }

        Item {
            id: frame
            readonly property bool isText: row.bubble.kind === "text"
            // Image and video bubbles draw their own surface at their own size.
            readonly property bool ownSurface: row.bubble.mediaBubbles.length > 0 || row.bubble.gif !== null || row.bubble.sticker !== null
            // The thread chip sits beside the bubble on the side facing the middle; the bubble
            // gives it the room.
            readonly property real room: parent.width - (row.bubble.threadChipVisible ? threadChip.implicitWidth : 0)
            x: row.bubble.isMe ? parent.width - width : 0
            width: ownSurface ? Math.min(room, content.implicitWidth)
                              : row.bubble.fillWidth || !isText ? room : Math.min(room, content.implicitWidth + 32)
            height: content.implicitHeight + (ownSurface ? 0 : 24)
            Accessible.role: Accessible.StaticText
            Accessible.name: row.bubble.accessibleText

            // The context menu: a right click or a long press; a double tap reacts. A contact
            // card, GIF or sticker leaves its whole row clear: header, status and chips too.
            function openMenu() {
                const whole = row.bubble.kind === "contact" || row.bubble.gif !== null || row.bubble.sticker !== null
                const pressed = whole ? column : frame
                const p = pressed.mapToItem(null, 0, 0)
                row.bubble.openMenu(p.x, p.y, pressed.width, pressed.height, row.Window.width, row.Window.height)
            }
            TapHandler {
                acceptedButtons: Qt.RightButton
                onTapped: frame.openMenu()
            }
            TapHandler {
                acceptedButtons: Qt.LeftButton
                onLongPressed: frame.openMenu()
                onDoubleTapped: row.bubble.quickReaction()
                onSingleTapped: if (row.bubble.kind === "contact") row.bubble.addToContacts()
            }

            BubbleFrame {
                objectName: "bubbleFrame_" + row.bubble.messageId
                visible: !frame.ownSurface
                anchors.fill: parent
                fillColor: row.bubble.background
                strokeColor: row.bubble.outlineColor
                strokeWidth: row.bubble.outlineWidth
                radiusTopLeft: row.bubble.radiusTopLeft
                radiusTopRight: row.bubble.radiusTopRight
                radiusBottomLeft: row.bubble.radiusBottomLeft
                radiusBottomRight: row.bubble.radiusBottomRight
            }

            // GIFs and stickers blink on their picture.
            Loader {
                anchors.fill: parent
                active: row.bubble.isHighlighted && row.bubble.gif === null && row.bubble.sticker === null
                sourceComponent: Component {
                    BlinkHighlight { radius: 18; active: true }
                }
            }

            Loader {
                id: content
                x: frame.ownSurface ? 0 : 16
                y: frame.ownSurface ? 0 : 12
                width: frame.ownSurface ? undefined : frame.width - 32
                sourceComponent: row.bubble.gif !== null ? gifContent : row.bubble.sticker !== null ? stickerContent : frame.ownSurface ? ownMedia : frame.isText ? textContent : row.bubble.kind === "contact" ? contactContent : mediaContent
            }
            // A picture, video, voice note or document that answers a message carries the
            // quote above it, as stickers and GIFs do.
            Component {
                id: ownMedia
                Column {
                    Loader {
                        active: row.bubble.hasQuote
                        visible: active
                        width: Math.min(column.width, Math.max(mediaRow.implicitWidth, 240))
                        sourceComponent: Component {
                            StandingQuote { bubble: row.bubble }
                        }
                    }
                    MediaBubbles {
                        id: mediaRow
                        bubble: row.bubble
                        maxWidth: column.width
                    }
                }
            }
            Component {
                id: gifContent
                GifBubble { bubble: row.bubble }
            }
            Component {
                id: stickerContent
                StickerBubble { bubble: row.bubble }
            }
            Component {
                id: textContent
                TextBubbleContent { bubble: row.bubble; width: content.width }
            }
            Component {
                id: contactContent
                ContactCardContent { bubble: row.bubble; width: content.width }
            }
            Component {
                id: mediaContent
                MediaBubbleContent { bubble: row.bubble; width: content.width }
            }

            Loader {
                id: threadChip
                active: row.bubble.threadChipVisible
                visible: active
                x: row.bubble.isMe ? -width : frame.width
                y: (frame.height - height) / 2
                sourceComponent: Component {
                    ThreadChip { bubble: row.bubble }
                }
            }
        }

        // Made only under a bubble with reactions: the bar's picker and emoji texts would
        // otherwise be made, and their colour glyphs decoded, for every row the list builds.
        Loader {
            width: parent.width
            active: row.bubble.reactionChips.length > 0
            visible: active
            sourceComponent: ReactionBar { bubble: row.bubble }
        }
    }
}
