import QtQuick
import QtQuick.Controls.Material
import "../components"

// Under a message that has replies: how many, and a tap that opens its thread.
Item {
    id: chip
    required property QtObject screenModel
    required property string messageId
    property bool alignRight: false
    property color tint: "#6750A4"
    readonly property int count: screenModel.replyCountsRevision >= 0 ? screenModel.replyCountOf(messageId) : 0
    visible: count > 0
    height: visible ? 26 : 0
    Rectangle {
        x: chip.alignRight ? chip.width - width - 16 : 16
        height: 22
        width: row.implicitWidth + 16
        radius: 11
        color: Qt.rgba(chip.tint.r, chip.tint.g, chip.tint.b, 0.12)
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 4
            GlyphIcon { glyph: "forum"; size: 14; tint: chip.tint; anchors.verticalCenter: parent.verticalCenter }
            Label {
                textFormat: Text.PlainText
                text: chip.count === 1 ? "1 reply" : chip.count + " replies"
                color: chip.tint
                font.pixelSize: 12
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        Clickable {
            anchors.fill: parent
            tapHandled: chip.visible
            accessibleName: "Open thread"
            onTapped: chip.screenModel.openReplyThread(chip.messageId)
        }
    }
}
