import QtQuick
import QtQuick.Controls.Material
import "../components"

// Inside a text bubble, top to bottom: the announcement and forwarded headers, the quote
// of a reply, the body and the time row (beside a short one-line text, else under the body).
Item {
    id: content
    required property QtObject bubble
    readonly property real bodyWidth: Math.max(body.implicitWidth, timeRow.implicitWidth, cleanNote.visible ? cleanNote.implicitWidth : 0,
                                               failureNote.visible ? Math.min(failureNote.implicitWidth, 240) : 0)
    implicitWidth: Math.max(bubble.inlineTime ? body.implicitWidth + 8 + timeRow.implicitWidth : Math.max(headers.implicitWidth, bodyWidth),
                            linkCard.visible ? linkCard.implicitWidth : 0,
                            failureNote.visible ? Math.min(failureNote.implicitWidth, 240) : 0)
    implicitHeight: contentColumn.implicitHeight

    Column {
        id: contentColumn
        width: parent.width
        spacing: 4

        // The headers a text shows only in some states are made only then.
        Column {
            id: headers
            width: parent.width
            spacing: 4
            Loader {
                active: content.bubble.isAnnouncement
                visible: active
                sourceComponent: Component {
                    Row {
                        spacing: 4
                        Text { textFormat: Text.PlainText; text: content.bubble.announcementMark; font.pixelSize: 14; anchors.verticalCenter: parent.verticalCenter }
                        Text {
                            text: "Announcement"
                            font.pixelSize: 13
                            font.weight: Font.Bold
                            color: Qt.rgba(content.bubble.foreground.r, content.bubble.foreground.g, content.bubble.foreground.b, 0.85)
                        }
                    }
                }
            }
            Loader {
                active: content.bubble.isForwarded
                visible: active
                sourceComponent: Component {
                    Row {
                        spacing: 4
                        GlyphIcon {
                            glyph: "forward"
                            size: 13
                            tint: Qt.rgba(content.bubble.foreground.r, content.bubble.foreground.g, content.bubble.foreground.b, 0.6)
                        }
                        Text {
                            text: "Forwarded"
                            font.pixelSize: 11
                            font.italic: true
                            color: Qt.rgba(content.bubble.foreground.r, content.bubble.foreground.g, content.bubble.foreground.b, 0.6)
                        }
                    }
                }
            }
            Loader {
                id: quote
                active: content.bubble.hasQuote
                visible: active
                width: parent.width
                sourceComponent: Component {
                    ReplyPreview {
                        bubble: content.bubble
                        width: quote.width
                    }
                }
            }
        }

        Flow {
            width: parent.width
            spacing: 8
            layoutDirection: Qt.LeftToRight

            TextBubbleBody {
                id: body
                objectName: "bubbleText"
                bubble: content.bubble
                width: content.bubble.inlineTime ? implicitWidth : parent.width
            }

            // Links without trackers: a note, at the end of its own line, that says why.
            Loader {
                id: cleanNote
                active: content.bubble.cleanLinksNote
                visible: active
                width: parent.width
                sourceComponent: Component {
                    Item {
                        id: noteBox
                        implicitWidth: noteIcon.width + 4 + Math.ceil(noteMetrics.advanceWidth)
                        implicitHeight: noteRow.implicitHeight
                        TextMetrics {
                            id: noteMetrics
                            text: "Cleaned for privacy"
                            font.italic: true
                            font.pixelSize: 11
                        }
                        Row {
                            id: noteRow
                            anchors.right: parent.right
                            spacing: 4
                            GlyphIcon {
                                id: noteIcon
                                anchors.verticalCenter: parent.verticalCenter
                                glyph: "shield"
                                size: 12
                                tint: Qt.rgba(content.bubble.foreground.r, content.bubble.foreground.g, content.bubble.foreground.b, 0.6)
                            }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                width: Math.min(implicitWidth, Math.max(0, noteBox.width - noteIcon.width - 4))
                                text: "Cleaned for privacy"
                                font.italic: true
                                font.pixelSize: 11
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                color: Qt.rgba(content.bubble.foreground.r, content.bubble.foreground.g, content.bubble.foreground.b, 0.6)
                            }
                        }
                        Clickable {
                            anchors.fill: noteRow
                            tapHandled: true
                            accessibleName: "Cleaned for privacy"
                            onTapped: content.bubble.explainCleanedLinks()
                        }
                    }
                }
            }

            Item {
                id: timeRow
                implicitWidth: timeItems.implicitWidth
                implicitHeight: timeItems.implicitHeight
                width: content.bubble.inlineTime ? implicitWidth : parent.width
                Row {
                    id: timeItems
                    objectName: "bubbleTime"
                    anchors.right: parent.right
                    spacing: 4
                    // The last hour before the chat's auto-delete rule clears this message.
                    GlyphIcon {
                        objectName: "expiringSoonClock"
                        visible: content.bubble.expiringSoon !== null && content.bubble.expiringSoon.expiring
                        anchors.verticalCenter: parent.verticalCenter
                        glyph: "schedule"
                        tint: Qt.alpha(content.bubble.timeColor, 0.7)
                        size: 13
                    }
                    GlyphIcon {
                        visible: content.bubble.isStarred
                        glyph: "star"
                        tint: "#FFD54F"
                        size: 20
                    }
                    Text {
                        visible: content.bubble.isEdited
                        text: "Edited"
                        font.italic: true
                        font.pixelSize: 11
                        color: content.bubble.timeColor
                    }
                    Text {
                        textFormat: Text.PlainText
                        text: content.bubble.timeLabel
                        font.pixelSize: 12
                        color: content.bubble.timeColor
                    }
                    // 6 of space before the dot: the row's 4 and 2 of its own.
                    Item {
                        visible: content.bubble.statusMark === "delivered" || content.bubble.statusMark === "read"
                        width: 10
                        height: 8
                        anchors.verticalCenter: parent.verticalCenter
                        Rectangle {
                            objectName: "bubbleStatusDot"
                            anchors.right: parent.right
                            width: 8
                            height: 8
                            radius: 4
                            color: content.bubble.statusDotColor
                            Accessible.role: Accessible.StaticText
                            Accessible.name: content.bubble.statusMark
                        }
                    }
                    Loader {
                        anchors.verticalCenter: parent.verticalCenter
                        active: content.bubble.statusMark === "SEND" || content.bubble.statusMark === "RESEND"
                        visible: active
                        sourceComponent: Component {
                            RetryChip { bubble: content.bubble }
                        }
                    }
                }
            }
        }

        // Why an own message did not go, when the user can do something about it.
        Loader {
            id: failureNote
            active: content.bubble.failureReason !== ""
            visible: active
            width: parent.width
            sourceComponent: Component {
                Text {
                    objectName: "bubbleFailureReason"
                    textFormat: Text.PlainText
                    text: content.bubble.failureReason
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    font.italic: true
                    color: Qt.rgba(content.bubble.foreground.r, content.bubble.foreground.g, content.bubble.foreground.b, 0.8)
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        Loader {
            id: linkCard
            active: content.bubble.linkPreview !== null
            visible: active
            width: parent.width
            sourceComponent: Component {
                LinkPreviewCard {
                    preview: content.bubble.linkPreview
                    textColor: content.bubble.foreground
                    imageBackground: content.bubble.background
                }
            }
        }

        Loader {
            active: content.bubble.sharedUsername !== ""
            visible: active
            width: parent.width
            sourceComponent: Component {
                SharedUserButton { bubble: content.bubble }
            }
        }
    }
}
