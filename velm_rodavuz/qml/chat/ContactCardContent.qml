import QtQuick
import QtQuick.Controls.Material
import "../components"

// Inside the frame of a contact card: the quote of a reply, the name, the phones, "Add to
// Contacts" and the time row with an own card's status mark or retry chip.
Item {
    id: card
    required property QtObject bubble
    readonly property var contact: bubble.contactCard
    readonly property color fg: bubble.foreground
    implicitWidth: width
    implicitHeight: cardColumn.implicitHeight

    Column {
        id: cardColumn
        width: parent.width
        spacing: 4

        ReplyPreview {
            visible: card.bubble.hasQuote
            bubble: card.bubble
            width: parent.width
            height: visible ? implicitHeight : 0
        }
        Item { visible: card.bubble.hasQuote; width: 1; height: 4 }
        Text {
            textFormat: Text.PlainText
            width: parent.width
            text: card.contact.name || ""
            font.pixelSize: 15
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
            color: card.fg
            // Laid out in the direction of the name's first strong character.
            LayoutMirroring.enabled: card.contact.rightToLeft === true
            horizontalAlignment: card.contact.rightToLeft === true ? Text.AlignRight : Text.AlignLeft
        }
        Repeater {
            model: card.contact.phones || []
            delegate: Text {
                textFormat: Text.PlainText
                required property string modelData
                width: cardColumn.width
                text: modelData
                font.pixelSize: 14
                color: Qt.rgba(card.fg.r, card.fg.g, card.fg.b, 0.85)
            }
        }
        Item { width: 1; height: 6 }
        Rectangle { width: parent.width; height: 1; color: Qt.rgba(card.fg.r, card.fg.g, card.fg.b, 0.15) }
        Item {
            width: parent.width
            height: addRow.implicitHeight + 12
            Row {
                id: addRow
                anchors.centerIn: parent
                spacing: 6
                opacity: card.contact.readable ? 1 : 0.5
                GlyphIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    glyph: "person_add"
                    size: 18
                    tint: Qt.rgba(card.fg.r, card.fg.g, card.fg.b, 0.8)
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Add to Contacts"
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: card.fg
                }
            }
            Clickable {
                anchors.fill: parent
                tapHandled: card.contact.readable === true
                accessibleName: "Add to Contacts"
                onTapped: card.bubble.addToContacts()
            }
        }
        Row {
            objectName: "bubbleTime"
            anchors.right: parent.right
            spacing: 4
            GlyphIcon { visible: card.bubble.isStarred; glyph: "star"; tint: "#FFD54F"; size: 20 }
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: card.bubble.timeLabel
                font.pixelSize: 12
                color: card.bubble.timeColor
            }
            Rectangle {
                visible: card.bubble.statusMark === "delivered" || card.bubble.statusMark === "read"
                anchors.verticalCenter: parent.verticalCenter
                width: 8
                height: 8
                radius: 4
                color: card.bubble.statusDotColor
            }
            Rectangle {
                visible: card.bubble.statusMark === "SEND" || card.bubble.statusMark === "RESEND"
                anchors.verticalCenter: parent.verticalCenter
                width: retryLabel.implicitWidth + 12
                height: retryLabel.implicitHeight + 4
                radius: 4
                color: Qt.rgba(card.fg.r, card.fg.g, card.fg.b, 0.2)
                Text {
                    id: retryLabel
                    textFormat: Text.PlainText
                    anchors.centerIn: parent
                    text: card.bubble.statusMark
                    font.pixelSize: 10
                    font.bold: true
                    color: card.fg
                }
                Clickable {
                    anchors.fill: parent
                    tapHandled: card.bubble.retryEnabled
                    accessibleName: "Retry sending"
                    onTapped: card.bubble.retry()
                }
            }
        }
        // Why an own card did not go, when the user can do something about it.
        Text {
            visible: card.bubble.failureReason !== ""
            width: parent.width
            height: visible ? implicitHeight : 0
            textFormat: Text.PlainText
            text: card.bubble.failureReason
            wrapMode: Text.Wrap
            font.pixelSize: 12
            font.italic: true
            color: Qt.rgba(card.fg.r, card.fg.g, card.fg.b, 0.8)
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
