import QtQuick
import "../components"

// "SEND" on the user's own failed message, "RESEND" on one a recipient could not read; a tap
// sends it again when the screen allows.
Rectangle {
    id: chip
    required property QtObject bubble
    visible: bubble.statusMark === "SEND" || bubble.statusMark === "RESEND"
    width: chipLabel.implicitWidth + 12
    height: chipLabel.implicitHeight + 4
    radius: 4
    color: Qt.rgba(bubble.chipBaseColor.r, bubble.chipBaseColor.g, bubble.chipBaseColor.b, 0.2)
    Text {
        id: chipLabel
        textFormat: Text.PlainText
        anchors.centerIn: parent
        text: chip.bubble.statusMark
        font.pixelSize: 10
        font.bold: true
        color: chip.bubble.chipBaseColor
    }
    Clickable {
        anchors.fill: parent
        tapHandled: chip.bubble.retryEnabled
        accessibleName: "Retry sending"
        onTapped: chip.bubble.retry()
    }
}
