import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// A locked recording in place of the text field: delete, the pulsing dot and the elapsed
// time, then the pause that keeps it as a draft.
RowLayout {
    id: bar
    required property QtObject voice
    required property QtObject colors
    spacing: 8

    Rectangle {
        Layout.fillWidth: true
        Layout.preferredHeight: 48
        radius: 24
        color: bar.colors.surfaceContainer
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 4
            anchors.rightMargin: 16
            RoundButton {
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "delete"; size: 20; tint: bar.colors.error } }
                Accessible.name: "Delete recording"
                ToolTip.text: "Delete recording"
                onClicked: bar.voice.lockedCancel()
            }
            Rectangle {
                id: dot
                width: 10; height: 10; radius: 5
                color: "#E53935"
                SequentialAnimation on opacity {
                    loops: Animation.Infinite
                    running: bar.visible
                    NumberAnimation { from: 1.0; to: 0.42; duration: 850; easing.type: Easing.InOutQuad }
                    NumberAnimation { from: 0.42; to: 1.0; duration: 850; easing.type: Easing.InOutQuad }
                }
            }
            Label { textFormat: Text.PlainText; text: bar.voice.lockedElapsedText }
            Item { Layout.fillWidth: true }
        }
    }
    RoundButton {
        contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "pause"; size: 20; tint: bar.colors.onSurface } }
        Accessible.name: "Pause (save as draft)"
        ToolTip.text: "Pause (save as draft)"
        onClicked: bar.voice.lockedPause()
    }
}
