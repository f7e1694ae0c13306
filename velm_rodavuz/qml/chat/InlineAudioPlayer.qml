import QtQuick
import QtQuick.Controls.Material
import velm.widgets 1.0
import "../components"

// The player inside an audio document's bubble: its name, a play button, a slider with the
// elapsed time and the length. Only the document that is active in the audio-document
// player shows its position; dragging the slider of another one starts it.
Column {
    id: player
    property string messageId
    property string path
    property string title
    property color tint: "black"
    readonly property bool current: Playback.docMessageId === messageId
    readonly property bool playing: current && Playback.docPlaying
    readonly property bool loading: current && Playback.docLoading
    readonly property real positionMs: current ? Playback.docPositionMs : 0
    readonly property real durationMs: current ? Playback.docDurationMs : 0
    // The slider shows and seeks to where the finger is while it drags, not the player's
    // position, which moves on underneath.
    property bool dragging: false
    property real dragValue: 0
    spacing: 4

    Text {
        textFormat: Text.PlainText
        width: parent.width
        text: player.title
        maximumLineCount: 2
        wrapMode: Text.Wrap
        elide: Text.ElideRight
        font.pixelSize: 14
        font.weight: Font.Medium
        color: player.tint
    }
    Row {
        width: parent.width
        spacing: 8
        Rectangle {
            width: 44
            height: 44
            radius: 22
            color: Qt.rgba(player.tint.r, player.tint.g, player.tint.b, 0.15)
            BusyIndicator { anchors.centerIn: parent; width: 24; height: 24; running: player.loading; visible: running }
            GlyphIcon {
                anchors.centerIn: parent
                visible: !player.loading
                glyph: player.playing ? "pause" : "play"
                size: 26
                tint: player.tint
            }
            MouseArea {
                anchors.fill: parent
                Accessible.role: Accessible.Button
                Accessible.name: player.playing ? "Pause" : "Play"
                onClicked: Playback.docToggle(player.messageId, player.title, player.path)
            }
        }
        Column {
            width: parent.width - 52
            Slider {
                id: slider
                width: parent.width
                from: 0
                to: 1
                value: player.dragging ? player.dragValue
                                       : (player.durationMs >= 1 ? Math.min(1, player.positionMs / player.durationMs) : 0)
                Material.accent: player.tint
                Accessible.name: "Position"
                onMoved: player.dragValue = position
                onPressedChanged: {
                    if (pressed) {
                        player.dragValue = position
                        player.dragging = true
                        return
                    }
                    const target = player.dragValue
                    player.dragging = false
                    if (!player.current)
                        Playback.docToggle(player.messageId, player.title, player.path)
                    Playback.docSeekFraction(target)
                }
            }
            Item {
                width: parent.width
                height: elapsed.implicitHeight
                Text {
                    id: elapsed
                    textFormat: Text.PlainText
                    x: 8
                    text: Playback.formatTime(player.dragging ? player.durationMs * player.dragValue : player.positionMs)
                    font.pixelSize: 11
                    color: Qt.rgba(player.tint.r, player.tint.g, player.tint.b, 0.7)
                }
                Text {
                    textFormat: Text.PlainText
                    anchors.right: parent.right
                    anchors.rightMargin: 8
                    text: player.durationMs > 0 ? Playback.formatTime(player.durationMs) : "--:--"
                    font.pixelSize: 11
                    color: Qt.rgba(player.tint.r, player.tint.g, player.tint.b, 0.7)
                }
            }
        }
    }
}
