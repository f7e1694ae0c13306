import QtQuick
import QtQuick.Controls.Material
import "../components"

// The quote at the top of a bubble that answers another message: an accent bar, a picture
// of a quoted image, video, sticker or GIF, who wrote it and its one-line preview. A tap
// scrolls to the quoted message.
Rectangle {
    id: quote
    required property QtObject bubble
    property color fg: bubble.foreground
    readonly property color accent: bubble.isMe ? fg : bubble.readMoreColor
    readonly property bool hasPicture: bubble.quoteThumbnail !== ""
    implicitHeight: 44
    radius: 8
    color: Qt.rgba(fg.r, fg.g, fg.b, bubble.isMe ? 0.15 : 0.1)

    Row {
        id: quoteRow
        anchors.verticalCenter: parent.verticalCenter
        x: 0
        spacing: 8
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 4
            height: 32
            radius: 2
            color: quote.accent
        }
        Rectangle {
            visible: quote.hasPicture
            anchors.verticalCenter: parent.verticalCenter
            width: 32
            height: 32
            radius: 4
            clip: true
            color: Qt.rgba(quote.fg.r, quote.fg.g, quote.fg.b, 0.2)
            GlyphIcon {
                anchors.centerIn: parent
                visible: picture.status !== Image.Ready
                glyph: quote.bubble.quoteType === "video" ? "videocam" : quote.bubble.quoteType === "gif" ? "gif" : quote.bubble.quoteType === "sticker" ? "mood" : "image"
                size: 16
                tint: quote.fg
            }
            Image {
                id: picture
                anchors.fill: parent
                source: quote.hasPicture && quote.bubble.quoteThumbnail !== "missing" ? quote.bubble.quoteThumbnail : ""
                fillMode: Image.PreserveAspectCrop
                sourceSize.width: 64
                asynchronous: true
            }
            Rectangle {
                visible: quote.bubble.quoteType === "video"
                anchors.centerIn: parent
                width: 18
                height: 18
                radius: 9
                color: Qt.rgba(0, 0, 0, 0.5)
                GlyphIcon { anchors.centerIn: parent; glyph: "play"; size: 12; tint: "white" }
            }
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            width: quote.width - 12 - 8 - (quote.hasPicture ? 40 : 0) - 8
            spacing: 1
            Text {
                textFormat: Text.PlainText
                width: parent.width
                text: quote.bubble.quoteSender
                font.pixelSize: 14
                font.weight: Font.DemiBold
                elide: Text.ElideRight
                color: quote.accent
            }
            Text {
                textFormat: Text.PlainText
                width: parent.width
                text: quote.bubble.quoteText
                font.pixelSize: 13
                maximumLineCount: 1
                elide: Text.ElideRight
                color: Qt.rgba(quote.fg.r, quote.fg.g, quote.fg.b, 0.9)
                horizontalAlignment: quote.bubble.quoteRightToLeft ? Text.AlignRight : Text.AlignLeft
            }
        }
    }
    Clickable {
        anchors.fill: parent
        tapHandled: quote.bubble.quoteTappable
        accessibleName: "Show the quoted message"
        onTapped: quote.bubble.quoteTapped()
    }
}
