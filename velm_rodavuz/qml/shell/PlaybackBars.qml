import QtQuick
import QtQuick.Controls.Material
import velm.widgets 1.0
import "../components"

// The mini player bars over every screen: the voice bar while a voice note is active, the
// audio-document bar below it while an audio document is. Each slides down and fades in.
Item {
    id: bars
    property var colors
    height: 84

    readonly property color fg: colors ? colors.onSurface : "black"

    PlaybackBar {
        id: voiceBar
        width: bars.width
        colors: bars.colors
        objectName: "voicePlaybackBar"
        shown: Playback.voiceVisible
        restY: 0
        GlyphIcon {
            anchors.verticalCenter: parent.verticalCenter
            glyph: Playback.voicePlaying ? "pause_circle" : "play_circle"
            size: 28
            tint: bars.fg
            MouseArea { anchors.fill: parent; Accessible.role: Accessible.Button; Accessible.name: Playback.voicePlaying ? "Pause voice message" : "Play voice message"; onClicked: Playback.voicePlayPause() }
        }
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: Playback.voiceRemaining
            color: bars.fg
        }
        Item { width: voiceBar.width - 200; height: 1 }
        PlaybackSpeedChip { anchors.verticalCenter: parent.verticalCenter; tint: bars.fg; label: Playback.voiceSpeedLabel; onTapped: Playback.voiceCycleSpeed() }
        GlyphIcon {
            anchors.verticalCenter: parent.verticalCenter
            glyph: "close"
            size: 22
            tint: bars.fg
            MouseArea { anchors.fill: parent; Accessible.role: Accessible.Button; Accessible.name: "Close voice player"; onClicked: Playback.voiceClose() }
        }
    }

    PlaybackBar {
        id: docBar
        width: bars.width
        colors: bars.colors
        objectName: "audioDocBar"
        shown: Playback.docVisible
        restY: voiceBar.shown ? 42 : 0
        GlyphIcon {
            anchors.verticalCenter: parent.verticalCenter
            glyph: Playback.docPlaying ? "pause_circle" : "play_circle"
            size: 28
            tint: bars.fg
            MouseArea { anchors.fill: parent; Accessible.role: Accessible.Button; Accessible.name: Playback.docPlaying ? "Pause audio" : "Play audio"; onClicked: Playback.docPlayPause() }
        }
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, docBar.width - 260)
            text: Playback.docTitle
            elide: Text.ElideRight
            color: bars.fg
        }
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: Playback.docRemaining
            color: bars.fg
        }
        Item { width: Math.max(0, docBar.width - 260 - Math.min(docBar.width - 260, 200)); height: 1 }
        PlaybackSpeedChip { anchors.verticalCenter: parent.verticalCenter; tint: bars.fg; label: Playback.docSpeedLabel; onTapped: Playback.docCycleSpeed() }
        GlyphIcon {
            anchors.verticalCenter: parent.verticalCenter
            glyph: "close"
            size: 22
            tint: bars.fg
            MouseArea { anchors.fill: parent; Accessible.role: Accessible.Button; Accessible.name: "Close audio player"; onClicked: Playback.docClose() }
        }
    }
}
