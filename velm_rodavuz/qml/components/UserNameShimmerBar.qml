import QtQuick

// A pulsing bar that stands in for a name that is not known yet.
Rectangle {
    id: bar
    property color tint: "#9E9E9E"
    implicitWidth: 76
    implicitHeight: 13
    radius: 4
    color: tint
    opacity: 0.35

    SequentialAnimation on opacity {
        loops: Animation.Infinite
        running: bar.visible
        NumberAnimation { to: 0.15; duration: 700; easing.type: Easing.InOutQuad }
        NumberAnimation { to: 0.35; duration: 700; easing.type: Easing.InOutQuad }
    }
}
