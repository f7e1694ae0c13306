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
    readonly property bool captioned: bubble.bodyMode === "forwardedWithCaption"
    implicitWidth: Math.max(caption.implicitWidth, measure.implicitWidth + (bubble.bodyMode === "forwardedWithCaption" ? 12 : 0))
    implicitHeight: bodyColumn.implicitHeight

    // The text's own width, unwrapped: a wrapped rich text reports the width it is given.
    Text {
        id: measure
        visible: false
        // A very long text measures by its whole plain text: its preview depends on the width.
        readonly property bool veryLong: body.bubble.bodyMode === "veryLong"
        textFormat: textView.rich && !veryLong ? Text.RichText : Text.PlainText
        // The same source as the text's own: reading a rich text back from its document
        // writes it out as HTML again.
        text: veryLong || !textView.rich ? body.bubble.bodyPlain : body.bubble.bodyHtml
        font: textView.font
    }

    Column {
        id: bodyColumn
        width: parent.width
        spacing: 6

        // Only a forwarded text with a caption has one: made only for it.
        Loader {
            id: caption
            active: body.captioned
            visible: active
            width: parent.width
            sourceComponent: Component {
                Item {
                    // The caption's own width, unwrapped, as the body measures its text.
                    implicitWidth: captionText.implicitWidth
                    implicitHeight: captionText.height + 7
                    Text {
                        id: captionText
                        textFormat: Text.PlainText
                        width: parent.width
                        text: body.bubble.forwardedCaption
                        font.italic: true
                        font.pixelSize: 14
                        wrapMode: Text.Wrap
                        color: Qt.rgba(body.bubble.foreground.r, body.bubble.foreground.g, body.bubble.foreground.b, 0.9)
                        horizontalAlignment: body.bubble.captionRightToLeft ? Text.AlignRight : Text.AlignLeft
                    }
                    Rectangle {
                        y: captionText.height + 6
                        width: parent.width
                        height: 1
                        color: Qt.rgba(body.bubble.foreground.r, body.bubble.foreground.g, body.bubble.foreground.b, 0.18)
                    }
                }
            }
        }

        Row {
            width: parent.width
            spacing: 0
            Rectangle {
                visible: body.captioned
                width: 2
                height: textView.height
                color: Qt.rgba(body.bubble.foreground.r, body.bubble.foreground.g, body.bubble.foreground.b, 0.35)
            }
            Item { visible: body.captioned; width: 10; height: 1 }

            // Selectable: a text is copied in part as well as whole. A very long text shows
            // its cut preview here and opens whole through "Read more".
            TextEdit {
                id: textView
                width: parent.width - (body.captioned ? 12 : 0)
                visible: body.bubble.bodyMode !== "empty"
                readonly property bool rich: body.bubble.bodyHtml.length > 0
                // At most twenty lines, the last ending in "… Read more", measured at this width.
                readonly property var longPreview: body.bubble.bodyMode === "veryLong" && width > 0
                                                   ? body.bubble.readMorePreview(width) : null
                textFormat: rich || longPreview ? TextEdit.RichText : TextEdit.PlainText
                text: longPreview ? longPreview.html : rich ? body.bubble.bodyHtml : body.bubble.bodyPlain
                color: body.bubble.foreground
                font.pixelSize: body.bubble.bodyFontSize
                wrapMode: TextEdit.Wrap
                readOnly: true
                selectByMouse: true
                selectionColor: Qt.rgba(body.bubble.foreground.r, body.bubble.foreground.g, body.bubble.foreground.b, 0.3)
                selectedTextColor: body.bubble.foreground
                horizontalAlignment: body.bubble.bodyMode === "userShare" ? TextEdit.AlignHCenter
                                     : body.rtl ? TextEdit.AlignRight : TextEdit.AlignLeft
                onLinkActivated: link => {
                    if (link === "velm-read-more:") body.bubble.readMore()
                    else body.bubble.activateLink(link)
                }

                HoverHandler {
                    cursorShape: textView.hoveredLink.length > 0 ? Qt.PointingHandCursor : Qt.ArrowCursor
                }
            }
        }

    }
}
