import QtQuick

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
    implicitWidth: grouped ? Math.min(tiles.length * 104, tileRow) - 2 : singleWidth
    implicitHeight: grouped ? flow.implicitHeight : (single.item ? single.item.implicitHeight : 0)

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

    Flow {
        id: flow
        visible: media.grouped
        width: media.implicitWidth
        spacing: 2
        Repeater {
            model: media.grouped ? media.tiles : []
            delegate: Loader {
                required property QtObject modelData
                Component.onCompleted: setSource(media.sourceFor(modelData),
                                                 { item: modelData })
            }
        }
    }
}
