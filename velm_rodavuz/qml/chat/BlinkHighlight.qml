import QtQuick

// The blink over a message the user was taken to: cyan, fading in and out up to 0.3.
Rectangle {
    id: blink
    property bool active: false
    visible: active
    color: "cyan"
    SequentialAnimation on opacity {
        running: blink.active
        loops: Animation.Infinite
        NumberAnimation { from: 0; to: 0.3; duration: 500; easing.type: Easing.InOutQuad }
        NumberAnimation { from: 0.3; to: 0; duration: 500; easing.type: Easing.InOutQuad }
    }
}
