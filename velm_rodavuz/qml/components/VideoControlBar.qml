import QtQuick
import QtQuick.Controls.Material

// The controls under a playing video: play or pause, elapsed time, the seek bar (red, with
// what is buffered), the total time and the speed.
Rectangle {
    id: bar
    // The player it drives, whether its file is open, and the label and seek rules (VideoControls).
    required property QtObject player
    required property bool ready
    required property QtObject rules
    // The player can go before the ready flag follows it.
    readonly property bool live: ready && player !== null
    height: 64
    color: Qt.rgba(0, 0, 0, 0.4)
    visible: live
    Row {
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        spacing: 8
        ToolButton {
            id: playButton
            objectName: "playPause"
            anchors.verticalCenter: parent.verticalCenter
            contentItem: Item {
                GlyphIcon {
                    anchors.centerIn: parent
                    text: bar.live && !bar.player.paused ? "\ue034" : "\ue037"
                    size: 30
                    tint: "white"
                }
            }
            Accessible.name: bar.live && !bar.player.paused ? "Pause" : "Play"
            onClicked: bar.player.togglePause()
        }
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            width: 54
            horizontalAlignment: Text.AlignRight
            text: bar.live ? bar.rules.elapsedText(bar.player.position, bar.player.duration) : "00:00"
            color: "white"
            font.pixelSize: 12
            font.weight: Font.DemiBold
            fontSizeMode: Text.HorizontalFit
        }
        Item {
            id: seekBar
            objectName: "seekBar"
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - playButton.width - 54 * 2 - speedButton.width - 8 * 4
            height: 58
            property bool dragging: false
            property real dragFraction: 0
            readonly property real shown: dragging ? dragFraction
                                                   : (bar.live ? bar.rules.fraction(bar.player.position, bar.player.duration) : 0)
            readonly property real buffered: bar.live ? bar.rules.fraction(bar.player.buffered, bar.player.duration) : 0
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width
                height: 4.2
                radius: 2
                color: Qt.rgba(1, 1, 1, 0.24)
                Rectangle { width: parent.width * seekBar.buffered; height: parent.height; radius: 2; color: Qt.rgba(1, 1, 1, 0.24) }
                Rectangle { width: parent.width * seekBar.shown; height: parent.height; radius: 2; color: "#FF0000" }
            }
            Rectangle {
                readonly property real diameter: seekBar.dragging ? 22 : 15
                width: diameter
                height: diameter
                radius: diameter / 2
                color: "#FF0000"
                x: Math.max(0, Math.min(seekBar.shown * seekBar.width - diameter / 2, Math.max(seekBar.width - diameter, 0)))
                y: (seekBar.height - diameter) / 2
            }
            MouseArea {
                anchors.fill: parent
                preventStealing: true
                Accessible.role: Accessible.Slider
                Accessible.name: "Seek"
                function apply(x) {
                    if (!bar.live || bar.player.duration <= 0)
                        return
                    seekBar.dragging = true
                    seekBar.dragFraction = Math.max(0, Math.min(1, x / seekBar.width))
                    bar.player.seek(Math.round(bar.player.duration * seekBar.dragFraction))
                }
                onPressed: (mouse) => apply(mouse.x)
                onPositionChanged: (mouse) => { if (pressed) apply(mouse.x) }
                onReleased: seekBar.dragging = false
                onCanceled: seekBar.dragging = false
            }
        }
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            width: 54
            text: bar.live ? bar.rules.totalText(bar.player.duration) : "--:--"
            color: Qt.rgba(1, 1, 1, 0.92)
            font.pixelSize: 12
            font.weight: Font.DemiBold
            fontSizeMode: Text.HorizontalFit
        }
        ToolButton {
            id: speedButton
            anchors.verticalCenter: parent.verticalCenter
            contentItem: Text {
                textFormat: Text.PlainText
                text: bar.live ? bar.rules.speedText(bar.player.rate) : "1×"
                color: "white"
                font.pixelSize: 15
                font.weight: Font.Bold
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            ToolTip.visible: hovered
            ToolTip.text: "Playback speed"
            Accessible.name: "Playback speed"
            onClicked: bar.player.setRate(bar.rules.nextSpeed(bar.player.rate))
        }
    }
}
