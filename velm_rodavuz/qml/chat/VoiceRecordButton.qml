import QtQuick
import QtQuick.Controls.Material
import "../components"

// The microphone at the end of the composer row: hold to record, release to send, slide
// left to discard, up to lock. While it records, a bar over the row shows the time and
// "Slide to cancel"; the lock hint rises above the button.
Item {
    id: root
    required property QtObject button
    required property QtObject colors
    // How far the recording bar reaches over the row to the left.
    property real barWidth: 300
    readonly property bool recording: button.isRecording && !button.isLocked

    implicitWidth: 48
    implicitHeight: 48

    Binding { target: root.button; property: "screenWidth"; value: root.Window.window ? root.Window.window.width : 1280 }

    Rectangle {
        id: recordingBar
        visible: root.recording
        anchors.right: root.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        width: root.barWidth
        height: 48 + 16
        radius: height / 2
        color: root.colors.surfaceContainer
        clip: true
        Row {
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            Rectangle { width: 10; height: 10; radius: 5; color: "#E53935"; anchors.verticalCenter: parent.verticalCenter }
            Label { textFormat: Text.PlainText; text: root.button.elapsedText; anchors.verticalCenter: parent.verticalCenter }
        }
        Row {
            anchors.verticalCenter: parent.verticalCenter
            anchors.right: parent.right
            anchors.rightMargin: 16 - Math.min(root.button.dragOffsetX * 0.5, 0)
            spacing: 2
            GlyphIcon {
                glyph: "chevron_left"; size: 18
                tint: root.button.inCancelZone ? root.colors.error : root.colors.outline
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                textFormat: Text.PlainText
                text: root.button.slideText
                color: root.button.inCancelZone ? root.colors.error : root.colors.outline
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }

    Item {
        id: lockHint
        visible: root.button.showLockHint && !root.button.isLocked
        width: 56; height: 80
        x: (root.width - width) / 2 + Math.min(root.button.dragOffsetX, 0)
        y: -100 - height / 2 + (1 - opacity) * 20
        opacity: visible ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.OutCubic } }
        Rectangle {
            width: 56; height: 56; radius: 28
            color: root.colors.surfaceContainer
            GlyphIcon { anchors.centerIn: parent; glyph: "lock_open"; size: 24; tint: root.colors.onSurface }
        }
        GlyphIcon { y: 58; anchors.horizontalCenter: parent.horizontalCenter; glyph: "arrow_upward"; size: 20; tint: root.colors.outline }
    }

    Rectangle {
        id: mic
        width: 48; height: 48; radius: 24
        x: root.recording ? Math.min(root.button.dragOffsetX, 0) : 0
        color: root.button.isRecording ? "#E53935" : root.colors.surfaceContainer
        scale: root.button.isRecording ? 1.5 : 1.0
        Behavior on scale { NumberAnimation { duration: 150; easing.type: Easing.OutCubic } }
        GlyphIcon { anchors.centerIn: parent; glyph: "mic"; size: 24; tint: root.button.isRecording ? "white" : root.colors.onSurface }
    }

    MouseArea {
        anchors.fill: parent
        enabled: !root.button.isLocked
        preventStealing: true
        Accessible.role: Accessible.Button
        Accessible.name: "Record voice message"
        onPressed: mouse => { const p = mapToItem(null, mouse.x, mouse.y); root.button.pointerDown(p.x, p.y) }
        onPositionChanged: mouse => { const p = mapToItem(null, mouse.x, mouse.y); root.button.pointerMove(p.x, p.y) }
        onReleased: root.button.pointerUp()
        onCanceled: root.button.pointerCancel()
    }
}
