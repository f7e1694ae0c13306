import QtQuick
import QtQuick.Controls.Material
import "../components"

// A sticker without a bubble: the quote of a reply above it (220 wide); a 128 box with the
// picture once this device has it (a face while it has none; a web address shows the copy
// fetched under the outbound policy), or the download ring, "Download" or "Retry" for
// someone else's sticker, faded while it is sending and blinking when the user was taken to
// it; then the time with the delivery mark or the retry chip.
Column {
    id: stickerBubble
    required property QtObject bubble
    readonly property QtObject sticker: bubble.sticker
    readonly property string source: sticker.source
    readonly property color muted: Qt.rgba(bubble.foreground.r, bubble.foreground.g, bubble.foreground.b, 0.7)
    readonly property real boxX: bubble.isMe ? width - 128 : 0

    StandingQuote {
        width: 220
        bubble: stickerBubble.bubble
    }

    Item {
        id: box
        objectName: "sticker_" + stickerBubble.bubble.messageId
        x: stickerBubble.boxX
        width: 128
        height: 128
        opacity: stickerBubble.bubble.pending ? 0.55 : 1
        Accessible.role: Accessible.Graphic
        Accessible.name: "Sticker"

        Image {
            id: picture
            anchors.fill: parent
            visible: stickerBubble.sticker.content === "image" && status === Image.Ready
            source: stickerBubble.sticker.content === "image" ? stickerBubble.source : ""
            sourceSize.height: 128
            fillMode: Image.PreserveAspectFit
            sourceSize.width: 128
            asynchronous: true
        }
        GlyphIcon {
            anchors.centerIn: parent
            visible: stickerBubble.sticker.content === "image" && picture.status !== Image.Ready
            glyph: "mood"
            size: 40
            tint: "grey"
        }
        Item {
            anchors.centerIn: parent
            width: 46
            height: 46
            visible: stickerBubble.sticker.content === "progress"
            ProgressRing {
                anchors.fill: parent
                visible: stickerBubble.sticker.progress > 0
                value: stickerBubble.sticker.progress
                stroke: 4.5
                tint: Qt.rgba(stickerBubble.muted.r, stickerBubble.muted.g, stickerBubble.muted.b, 0.7)
                track: Qt.rgba(stickerBubble.muted.r, stickerBubble.muted.g, stickerBubble.muted.b, 0.15)
            }
            BusyIndicator {
                anchors.fill: parent
                visible: stickerBubble.sticker.progress <= 0
                running: visible
            }
            ToolButton {
                anchors.centerIn: parent
                width: 30
                height: 30
                Accessible.name: "Cancel"
                ToolTip.text: "Cancel"
                ToolTip.visible: hovered
                contentItem: GlyphIcon { glyph: "close"; size: 18; tint: stickerBubble.muted; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
                onClicked: stickerBubble.sticker.cancelDownload()
            }
        }
        Rectangle {
            anchors.centerIn: parent
            visible: stickerBubble.sticker.content === "download" || stickerBubble.sticker.content === "retry"
            width: pill.implicitWidth + 24
            height: 36
            radius: 20
            color: Qt.rgba(stickerBubble.muted.r, stickerBubble.muted.g, stickerBubble.muted.b, 0.15)
            Row {
                id: pill
                anchors.centerIn: parent
                spacing: 6
                GlyphIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    glyph: stickerBubble.sticker.content === "retry" ? "refresh" : "download"
                    size: 18
                    tint: stickerBubble.bubble.foreground
                }
                Text {
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: stickerBubble.sticker.content === "retry" ? "Retry" : "Download"
                    font.pixelSize: 12
                    font.weight: Font.Medium
                    color: stickerBubble.bubble.foreground
                }
            }
            Clickable {
                anchors.fill: parent
                tapHandled: parent.visible
                accessibleName: stickerBubble.sticker.content === "retry" ? "Retry" : "Download"
                onTapped: stickerBubble.sticker.content === "retry" ? stickerBubble.sticker.retryDownload() : stickerBubble.sticker.startDownload()
            }
        }
        BlinkHighlight {
            anchors.fill: parent
            radius: 12
            active: stickerBubble.bubble.isHighlighted
        }
    }

    Item { width: 1; height: 4 }

    GifStickerStatusRow {
        x: stickerBubble.bubble.isMe ? stickerBubble.width - width : 0
        bubble: stickerBubble.bubble
    }
}
