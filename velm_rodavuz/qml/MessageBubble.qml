import QtQuick
import QtQuick.Controls.Material

// One message row: the sender header, the bubble on the row's side (own rows right,
// others left) and, in it, the body and the time row with the status mark. Rows of the
// media, sticker, contact and system kinds are drawn by their own views; here they show
// as a plain label.
Item {
    id: row
    required property QtObject bubble
    property real listWidth: 400

    width: listWidth
    implicitHeight: column.implicitHeight + bubble.spacingAbove + bubble.spacingBelow

    Column {
        id: column
        y: row.bubble.spacingAbove
        x: row.bubble.isMe ? row.width - width - 8 : 8
        width: Math.min(row.bubble.maxWidth, row.width - 16)
        spacing: 4

        Text {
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
            x: row.bubble.isMe ? parent.width - width : 0
            width: row.bubble.fillWidth ? parent.width : Math.min(parent.width, content.implicitWidth + 32)
            height: content.implicitHeight + 24
            Accessible.role: Accessible.StaticText
            Accessible.name: row.bubble.accessibleText

            BubbleFrame {
                anchors.fill: parent
                fillColor: row.bubble.background
                strokeColor: row.bubble.outlineColor
                strokeWidth: row.bubble.outlineWidth
                radiusTopLeft: row.bubble.radiusTopLeft
                radiusTopRight: row.bubble.radiusTopRight
                radiusBottomLeft: row.bubble.radiusBottomLeft
                radiusBottomRight: row.bubble.radiusBottomRight
            }

            Rectangle {
                anchors.fill: parent
                visible: row.bubble.isHighlighted
                color: "cyan"
                radius: 18
                SequentialAnimation on opacity {
                    running: row.bubble.isHighlighted
                    loops: Animation.Infinite
                    NumberAnimation { from: 0; to: 0.3; duration: 500; easing.type: Easing.InOutQuad }
                    NumberAnimation { from: 0.3; to: 0; duration: 500; easing.type: Easing.InOutQuad }
                }
            }

            TextBubbleContent {
                id: content
                bubble: row.bubble
                x: 16
                y: 12
                width: frame.width - 32
            }
        }
    }
}
