import QtQuick
import QtQuick.Controls.Material

// The one snack bar of the snack-bar host.
Rectangle {
    id: bar
    required property QtObject host
    required property QtObject colors

    visible: host.visible
    width: Math.min(label.implicitWidth + 32, 560)
    height: label.implicitHeight + 28
    radius: 8
    color: colors.dark ? colors.surfaceContainer : "#323232"

    Label {
        id: label
        anchors.centerIn: parent
        width: Math.min(implicitWidth, 528)
        wrapMode: Text.Wrap
        text: bar.host.text
        color: "white"
    }
}
