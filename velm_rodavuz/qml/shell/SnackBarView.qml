import QtQuick
import QtQuick.Controls.Material

// The one snack bar of the snack-bar host.
Rectangle {
    id: bar
    required property QtObject host
    required property QtObject colors

    visible: host.visible
    width: Math.min(label.implicitWidth + 32 + (undo.visible ? undo.implicitWidth + 8 : 0), 560)
    height: Math.max(label.implicitHeight + 28, undo.visible ? undo.implicitHeight + 8 : 0)
    radius: 8
    // Errors on the theme's error colour, successes on green, partial results on orange.
    color: host.tone === "error" ? colors.error
         : host.tone === "success" ? "#4CAF50"
         : host.tone === "warning" ? "#FF9800"
         : colors.dark ? colors.surfaceContainer : "#323232"

    Label {
        id: label
        textFormat: Text.PlainText
        anchors.verticalCenter: parent.verticalCenter
        x: 16
        width: Math.min(implicitWidth, 528 - (undo.visible ? undo.implicitWidth + 8 : 0))
        wrapMode: Text.Wrap
        text: bar.host.text
        color: "white"
    }
    Button {
        id: undo
        objectName: "snackBarAction"
        visible: bar.host.actionLabel !== ""
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        flat: true
        text: bar.host.actionLabel
        Material.foreground: bar.host.tone !== "plain" ? "white" : colors.dark ? colors.primary : "#D0BCFF"
        Accessible.name: text
        onClicked: bar.host.triggerAction()
    }
}
