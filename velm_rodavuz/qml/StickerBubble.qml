import QtQuick
import QtQuick.Controls.Material

// A sticker without a bubble: a 128 box with the picture once this device has its file
// (a face while it has none), or the download ring, "Download" or "Retry" for someone
// else's sticker; the time and delivery mark under it.
Column {
    id: stickerBubble
    required property QtObject bubble
    readonly property QtObject sticker: bubble.sticker
    readonly property string source: bubble.mediaItems.length > 0 ? bubble.mediaItems[0].source : ""
    readonly property color muted: Qt.rgba(bubble.foreground.r, bubble.foreground.g, bubble.foreground.b, 0.7)
    spacing: 4

    Item {
        id: box
        objectName: "sticker_" + stickerBubble.bubble.messageId
        width: 128
        height: 128
        Accessible.role: Accessible.Graphic
        Accessible.name: "Sticker"

        Image {
            id: picture
            anchors.fill: parent
            visible: stickerBubble.sticker.content === "image" && status === Image.Ready
            source: stickerBubble.sticker.content === "image" ? stickerBubble.source : ""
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
    }

    Row {
        x: stickerBubble.bubble.isMe ? box.width - width : 0
        spacing: 6
        Text {
            text: stickerBubble.bubble.timeLabel
            font.pixelSize: 11
            color: stickerBubble.bubble.timeColor
        }
        Rectangle {
            visible: stickerBubble.bubble.statusMark === "delivered" || stickerBubble.bubble.statusMark === "read"
            width: 8
            height: 8
            radius: 4
            anchors.verticalCenter: parent.verticalCenter
            color: stickerBubble.bubble.statusDotColor
        }
    }
}
