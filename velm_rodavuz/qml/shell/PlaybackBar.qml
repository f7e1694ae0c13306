import QtQuick

// One mini player bar of PlaybackBars: a row that slides down and fades in while shown.
Rectangle {
    id: bar
    property var colors
    property bool shown: false
    property real restY: 0
    default property alias content: row.data
    height: 42
    y: shown ? restY : restY - height
    opacity: shown ? 1 : 0
    enabled: shown
    color: bar.colors ? bar.colors.surface : "white"
    border.color: Qt.rgba(0, 0, 0, 0.08)
    Behavior on y { NumberAnimation { duration: 200; easing.type: Easing.OutCubic } }
    Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.OutCubic } }
    Row {
        id: row
        x: 8
        height: parent.height
        width: parent.width - 16
        spacing: 8
    }
}
