import QtQuick
import "../components"

// Under a GIF or sticker, on the page itself: the time and, for the user's own, the retry
// chip of a failed send (an error mark when it cannot be sent again from here) or the
// delivered or read dot.
Row {
    id: status
    objectName: "bubbleTime"
    required property QtObject bubble
    readonly property bool failed: bubble.statusMark === "SEND" || bubble.statusMark === "RESEND"
    spacing: 6
    Text {
        textFormat: Text.PlainText
        anchors.verticalCenter: parent.verticalCenter
        text: status.bubble.timeLabel
        font.pixelSize: 11
        color: status.bubble.timeColor
    }
    RetryChip {
        anchors.verticalCenter: parent.verticalCenter
        bubble: status.bubble
        visible: status.failed && status.bubble.retryEnabled
    }
    GlyphIcon {
        anchors.verticalCenter: parent.verticalCenter
        visible: status.failed && !status.bubble.retryEnabled
        glyph: "error"
        size: 14
        tint: Qt.rgba(0.83, 0.18, 0.18, 0.8)
        Accessible.name: "Not sent"
    }
    Rectangle {
        visible: status.bubble.statusMark === "delivered" || status.bubble.statusMark === "read"
        width: 8
        height: 8
        radius: 4
        anchors.verticalCenter: parent.verticalCenter
        color: status.bubble.statusDotColor
        Accessible.role: Accessible.StaticText
        Accessible.name: status.bubble.statusMark
    }
}
