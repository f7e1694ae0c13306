import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// A paused recording in place of the text field: delete, play or pause (off while the file
// cannot be opened), the waveform (a tap or drag seeks) and the time left or the length.
// The composer's send button sends it.
Rectangle {
    id: bar
    required property QtObject voice
    required property QtObject colors
    readonly property QtObject player: voice.draftPlayer
    readonly property bool loaded: player !== null && player.loaded
    readonly property bool playing: player !== null && player.playing
    readonly property real progress: player !== null ? player.progress : 0

    implicitHeight: 48
    radius: 24
    color: colors.surfaceContainer

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 4
        anchors.rightMargin: 16
        spacing: 6
        RoundButton {
            Material.background: Qt.rgba(bar.colors.error.r, bar.colors.error.g, bar.colors.error.b, 0.15)
            contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "delete"; size: 20; tint: bar.colors.error } }
            Accessible.name: "Delete recording"
            ToolTip.text: "Delete recording"
            onClicked: bar.voice.deleteDraft()
        }
        ToolButton {
            enabled: bar.loaded
            contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: bar.playing ? "pause" : "play"; size: 22; tint: bar.colors.primary } }
            Accessible.name: bar.playing ? "Pause" : "Play"
            onClicked: bar.player.toggle()
        }
        VoiceWaveform {
            id: wave
            objectName: "draftWaveform"
            Layout.fillWidth: true
            Layout.preferredHeight: 32
            item: bar.player
            bars: bar.voice.draftWaveform
            progress: bar.progress
            activeColor: bar.colors.primary
            inactiveColor: Qt.rgba(bar.colors.outline.r, bar.colors.outline.g, bar.colors.outline.b, 0.45)
        }
        Label {
            textFormat: Text.PlainText
            text: bar.player !== null ? bar.player.timeText : bar.voice.draftDurationText
        }
    }
}
