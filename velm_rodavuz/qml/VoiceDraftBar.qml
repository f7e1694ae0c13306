import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

// A paused recording in place of the text field: delete, play (off until this build has a
// voice player), the waveform and the time. The composer's send button sends it.
Rectangle {
    id: bar
    required property QtObject voice
    required property QtObject colors
    readonly property int durationMs: voice.draftDurationMs
    readonly property bool loaded: false
    readonly property bool playing: false
    readonly property real progress: 0

    implicitHeight: 48
    radius: 24
    color: colors.surfaceContainer

    function formatMs(ms) {
        const s = Math.floor(Math.max(0, ms) / 1000)
        return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0")
    }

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
        }
        Item {
            id: wave
            Layout.fillWidth: true
            Layout.preferredHeight: 32
            Row {
                anchors.fill: parent
                spacing: 2
                Repeater {
                    model: bar.voice.draftWaveform
                    Rectangle {
                        required property var modelData
                        required property int index
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.max(1, (wave.width - 2 * (bar.voice.draftWaveform.length - 1)) / bar.voice.draftWaveform.length)
                        height: Math.max(3, 32 * modelData)
                        radius: width / 2
                        color: (index + 0.5) / bar.voice.draftWaveform.length <= bar.progress ? bar.colors.primary : Qt.rgba(bar.colors.outline.r, bar.colors.outline.g, bar.colors.outline.b, 0.45)
                    }
                }
            }
        }
        Label {
            text: bar.formatMs(bar.durationMs)
        }
    }
}
