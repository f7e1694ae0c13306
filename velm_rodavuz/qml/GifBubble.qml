import QtQuick

// A GIF message without a bubble: the animated picture from its local copy (the preview,
// or a plain box, while it loads; a broken-picture box when it fails; a GIF box without an
// address), a "GIF" badge, and the time and delivery mark under it.
Column {
    id: gifBubble
    required property QtObject bubble
    readonly property QtObject gif: bubble.gif
    readonly property color boxColor: Qt.rgba(0, 0, 0, 0.12)
    spacing: 4

    Item {
        id: picture
        objectName: "gifPicture_" + gifBubble.bubble.messageId
        width: gifBubble.gif.width
        height: gifBubble.gif.height
        Accessible.role: Accessible.Graphic
        Accessible.name: "GIF"

        Rectangle {
            anchors.fill: parent
            radius: 12
            color: gifBubble.boxColor
            visible: animated.status !== AnimatedImage.Ready
        }
        Image {
            anchors.fill: parent
            visible: animated.status !== AnimatedImage.Ready && !gifBubble.gif.failed && gifBubble.gif.previewSource !== ""
            source: gifBubble.gif.previewSource
            fillMode: Image.PreserveAspectCrop
            sourceSize.width: Math.round(picture.width)
            sourceSize.height: Math.round(picture.height)
        }
        AnimatedImage {
            id: animated
            anchors.fill: parent
            source: gifBubble.gif.source
            fillMode: Image.PreserveAspectCrop
            cache: false
            playing: visible
            visible: status === AnimatedImage.Ready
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
            visible: gifBubble.gif.hasUrl && (gifBubble.gif.failed || animated.status === AnimatedImage.Error)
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
    }

    Row {
        x: gifBubble.bubble.isMe ? picture.width - width : 0
        spacing: 6
        Text {
            text: gifBubble.bubble.timeLabel
            font.pixelSize: 11
            color: gifBubble.bubble.timeColor
        }
        Rectangle {
            visible: gifBubble.bubble.statusMark === "delivered" || gifBubble.bubble.statusMark === "read"
            width: 8
            height: 8
            radius: 4
            anchors.verticalCenter: parent.verticalCenter
            color: gifBubble.bubble.statusDotColor
        }
    }
}
