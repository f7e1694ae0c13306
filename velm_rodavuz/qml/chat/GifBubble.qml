import QtQuick
import velm.widgets 1.0
import "../components"

// A GIF message without a bubble: the quote of a reply above it; the animated picture from
// its local copy, in rounded corners (the preview, or a plain box, while it loads; a
// broken-picture box when it fails; a GIF box without an address), a "GIF" badge, faded
// while it is sending and blinking when the user was taken to it; then the time with the
// delivery mark or the retry chip.
Column {
    id: gifBubble
    required property QtObject bubble
    readonly property QtObject gif: bubble.gif
    readonly property color boxColor: Qt.rgba(0, 0, 0, 0.12)

    StandingQuote {
        width: picture.width
        bubble: gifBubble.bubble
    }

    Item {
        id: picture
        objectName: "gifPicture_" + gifBubble.bubble.messageId
        width: gifBubble.gif.width
        height: gifBubble.gif.height
        opacity: gifBubble.bubble.pending ? 0.55 : 1
        Accessible.role: Accessible.Graphic
        Accessible.name: "GIF"

        Rectangle {
            anchors.fill: parent
            radius: 12
            color: gifBubble.boxColor
            visible: animated.status !== RoundedMovie.Ready
        }
        RoundedPicture {
            anchors.fill: parent
            visible: animated.status !== RoundedMovie.Ready && !gifBubble.gif.failed && gifBubble.gif.previewSource !== ""
            source: gifBubble.gif.previewSource
            cover: true
            radiusTop: 12
            radiusBottom: 12
            decodeSize: Math.round(Math.max(picture.width, picture.height))
        }
        RoundedMovie {
            id: animated
            objectName: "gifMovie_" + gifBubble.bubble.messageId
            anchors.fill: parent
            source: gifBubble.gif.source
            radius: 12
            playing: visible
            visible: status === RoundedMovie.Ready
        }
        GlyphIcon {
            anchors.centerIn: parent
            visible: !gifBubble.gif.hasUrl
            glyph: "gif"
            size: 32
            tint: "grey"
        }
        GlyphIcon {
            anchors.centerIn: parent
            visible: gifBubble.gif.hasUrl && (gifBubble.gif.failed || animated.status === RoundedMovie.Error)
            glyph: "broken_image"
            size: 32
            tint: "grey"
        }
        Rectangle {
            x: 8
            y: parent.height - height - 8
            width: badge.implicitWidth + 8
            height: badge.implicitHeight + 4
            radius: 4
            color: Qt.rgba(0, 0, 0, 0.54)
            Text {
                id: badge
                anchors.centerIn: parent
                text: "GIF"
                color: "white"
                font.pixelSize: 10
                font.bold: true
            }
        }
        BlinkHighlight {
            anchors.fill: parent
            radius: 12
            active: gifBubble.bubble.isHighlighted
        }
    }

    Item { width: 1; height: 4 }

    GifStickerStatusRow {
        x: gifBubble.bubble.isMe ? picture.width - width : 0
        bubble: gifBubble.bubble
    }
}
