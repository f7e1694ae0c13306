import QtQuick
import QtQuick.Controls.Material
import "../components"

// The message text of a bubble in its own direction: large emoji, the forwarded text
// under its caption, a cut preview of a very long text, or the rich text with tappable
// links and mentions.
Item {
    id: body
    required property QtObject bubble
    readonly property bool rtl: bubble.bodyRightToLeft
    implicitWidth: Math.max(caption.visible ? caption.implicitWidth : 0, measure.implicitWidth + (bubble.bodyMode === "forwardedWithCaption" ? 12 : 0),
                            readMore.visible ? readMore.implicitWidth : 0)
    implicitHeight: bodyColumn.implicitHeight

    // The text's own width, unwrapped: a wrapped rich text reports the width it is given.
    Text {
        id: measure
        visible: false
        textFormat: textView.rich ? Text.RichText : Text.PlainText
        text: textView.text
        font: textView.font
    }

    Column {
        id: bodyColumn
        width: parent.width
        spacing: 6

        Text {
            id: caption
            textFormat: Text.PlainText
            visible: body.bubble.bodyMode === "forwardedWithCaption"
            width: parent.width
            text: body.bubble.forwardedCaption
            font.italic: true
            font.pixelSize: 14
            wrapMode: Text.Wrap
            color: Qt.rgba(body.bubble.foreground.r, body.bubble.foreground.g, body.bubble.foreground.b, 0.9)
            horizontalAlignment: body.bubble.captionRightToLeft ? Text.AlignRight : Text.AlignLeft
        }
        Rectangle {
            visible: caption.visible
            width: parent.width
            height: 1
            color: Qt.rgba(body.bubble.foreground.r, body.bubble.foreground.g, body.bubble.foreground.b, 0.18)
        }

        Row {
            width: parent.width
            spacing: 0
            Rectangle {
                visible: caption.visible
                width: 2
                height: textView.height
                color: Qt.rgba(body.bubble.foreground.r, body.bubble.foreground.g, body.bubble.foreground.b, 0.35)
            }
            Item { visible: caption.visible; width: 10; height: 1 }

            // Selectable: a text is copied in part as well as whole. A very long text shows
            // its cut preview here and opens whole through "Read more".
            TextEdit {
                id: textView
                width: parent.width - (caption.visible ? 12 : 0)
                visible: body.bubble.bodyMode !== "empty"
                readonly property bool rich: body.bubble.bodyHtml.length > 0
                textFormat: rich ? TextEdit.RichText : TextEdit.PlainText
                text: rich ? body.bubble.bodyHtml : body.bubble.bodyPlain
                color: body.bubble.foreground
                font.pixelSize: body.bubble.bodyFontSize
                wrapMode: TextEdit.Wrap
                readOnly: true
                selectByMouse: true
                selectionColor: Qt.rgba(body.bubble.foreground.r, body.bubble.foreground.g, body.bubble.foreground.b, 0.3)
                selectedTextColor: body.bubble.foreground
                horizontalAlignment: body.rtl ? TextEdit.AlignRight : TextEdit.AlignLeft
                onLinkActivated: link => body.bubble.activateLink(link)

                HoverHandler {
                    cursorShape: textView.hoveredLink.length > 0 ? Qt.PointingHandCursor : Qt.ArrowCursor
                }
            }
        }

        Text {
            id: readMore
            visible: body.bubble.bodyMode === "veryLong"
            text: "Read\u00a0more"
            color: body.bubble.readMoreColor
            font.pixelSize: 17
            font.weight: Font.ExtraBold
            font.italic: true
            Clickable {
                anchors.fill: parent
                tapHandled: true
                accessibleName: "Read more"
                onTapped: body.bubble.readMore()
            }
        }
    }
}
