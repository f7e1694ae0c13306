import QtQuick

// The quote above a GIF or sticker, which stand without a bubble: the bubble's own quote in
// a rounded box of the row's colour (primary for the user's own, the surface container for
// others), 4 above the picture.
Item {
    id: block
    required property QtObject bubble
    visible: bubble.hasQuote
    height: visible ? box.height + 4 : 0
    Rectangle {
        id: box
        width: block.width
        height: quote.implicitHeight + 12
        radius: 12
        color: block.bubble.quoteBoxColor
        ReplyPreview {
            id: quote
            x: 6
            y: 6
            width: box.width - 12
            height: implicitHeight
            bubble: block.bubble
            fg: block.bubble.quoteBoxForeground
        }
    }
}
