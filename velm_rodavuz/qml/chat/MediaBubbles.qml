import QtQuick
import "../components"

// The image and video bubbles of a row: one bubble of its own size, or the run's tiles in a
// grid that wraps at the row's width.
Item {
    id: media
    required property QtObject bubble
    property real maxWidth: 400
    readonly property var tiles: bubble.mediaBubbles
    readonly property bool grouped: tiles.length > 1
    readonly property real tileRow: Math.max(104, Math.floor((maxWidth + 2) / 104) * 104)

    // Voice and document rows name their own bubble file; images and videos by isVideo.
    function sourceFor(tile) {
        if (tile.bubbleKind === "voice") return "VoiceMessageBubble.qml"
        if (tile.bubbleKind === "document") return "DocumentMessageBubble.qml"
        return tile.isVideo ? "VideoMessageBubble.qml" : "ImageMessageBubble.qml"
    }

    // A voice or document bubble also stays inside the row.
    readonly property bool fitsRow: single.tile !== null
                                    && (single.tile.bubbleKind === "voice" || single.tile.bubbleKind === "document")
    readonly property real singleWidth: !single.item ? 0
                                        : fitsRow ? Math.min(single.item.implicitWidth, maxWidth)
                                        : single.item.implicitWidth
    // A run under the host's time bar: lines of three tiles, 312 wide.
    readonly property bool barred: grouped && bubble.groupTimeBar
    implicitWidth: barred ? 312 : grouped ? Math.min(tiles.length * 104, tileRow) - 2 : singleWidth
    readonly property real tilesHeight: barred ? barredRun.implicitHeight : flow.implicitHeight
    implicitHeight: grouped ? tilesHeight + (runCaption.visible ? runCaption.height + 4 : 0)
                            : (single.item ? single.item.implicitHeight : 0)

    // The row's bubble is made anew when its message changes (progress, status): the
    // picture is loaded again for the new tile, never left on the old one's deleted item.
    Loader {
        id: single
        readonly property QtObject tile: !media.grouped && media.tiles.length === 1 ? media.tiles[0] : null
        active: tile !== null
        width: media.singleWidth
        function load() {
            if (tile) setSource(media.sourceFor(tile), { item: tile })
        }
        onTileChanged: load()
        Component.onCompleted: if (!item) load()
    }

    Column {
        id: barredRun
        visible: media.barred
        width: media.implicitWidth
        spacing: 4

        // The run's newest picture: its sender in a group, its star and its time; a double
        // tap reacts to it.
        Item {
            objectName: "groupTimeBar_" + media.bubble.messageId
            width: parent.width
            height: barRow.implicitHeight
            Row {
                id: barRow
                x: media.bubble.isMe ? parent.width - width : 0
                spacing: 4
                Text {
                    textFormat: Text.PlainText
                    visible: text !== ""
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, 200)
                    elide: Text.ElideRight
                    text: media.bubble.groupBarSender
                    color: media.bubble.senderColor
                    font.pixelSize: 12
                    font.bold: true
                }
                Text {
                    textFormat: Text.PlainText
                    visible: media.bubble.groupBarSender !== ""
                    anchors.verticalCenter: parent.verticalCenter
                    text: media.bubble.groupBarDot
                    color: media.bubble.timeColor
                    font.pixelSize: 11
                }
                GlyphIcon {
                    visible: media.bubble.groupBarStarred
                    anchors.verticalCenter: parent.verticalCenter
                    glyph: "star"
                    tint: "#FFB300"
                    size: 14
                }
                Text {
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: media.bubble.groupBarTime
                    color: media.bubble.timeColor
                    font.pixelSize: 11
                }
            }
            TapHandler { onDoubleTapped: media.bubble.groupBarDoubleTapped() }
        }

        Column {
            width: parent.width
            spacing: 2
            Repeater {
                model: media.barred ? Math.ceil(media.tiles.length / 3) : 0
                delegate: Item {
                    id: line
                    required property int index
                    width: barredRun.width
                    height: lineRow.implicitHeight
                    Row {
                        id: lineRow
                        x: media.bubble.isMe ? parent.width - width : 0
                        spacing: 3
                        Repeater {
                            model: media.tiles.slice(line.index * 3, line.index * 3 + 3)
                            delegate: Loader {
                                required property QtObject modelData
                                Component.onCompleted: setSource(media.sourceFor(modelData),
                                                                 { item: modelData, groupCorner: 8 })
                            }
                        }
                    }
                }
            }
        }
    }

    Flow {
        id: flow
        visible: media.grouped && !media.barred
        width: media.implicitWidth
        spacing: 2
        Repeater {
            model: media.grouped && !media.barred ? media.tiles : []
            delegate: Loader {
                required property QtObject modelData
                Component.onCompleted: setSource(media.sourceFor(modelData),
                                                 { item: modelData })
            }
        }
    }

    // The caption the run was sent with, under its tiles, on the bubble's own surface.
    Rectangle {
        id: runCaption
        objectName: "runCaption_" + media.bubble.messageId
        visible: media.grouped && media.bubble.runCaption !== ""
        y: media.tilesHeight + 4
        width: media.implicitWidth
        height: visible ? runCaptionText.implicitHeight + 16 : 0
        radius: 12
        color: media.bubble.background
        Text {
            id: runCaptionText
            x: 12
            y: 8
            width: parent.width - 24
            textFormat: Text.PlainText
            text: media.bubble.runCaption
            wrapMode: Text.Wrap
            font.pixelSize: 15
            color: media.bubble.foreground
            horizontalAlignment: media.bubble.runCaptionRightToLeft ? Text.AlignRight : Text.AlignLeft
        }
    }
}
