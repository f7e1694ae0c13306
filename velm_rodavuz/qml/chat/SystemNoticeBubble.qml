import QtQuick
import QtQuick.Controls.Material
import "../components"

// A system row: a one-line chip (icon, sentence, a call's time) for a notice it reads, else
// a small card with the content's first three lines under a group glyph.
Item {
    id: notice
    required property QtObject bubble
    readonly property var shown: bubble.notice
    readonly property bool chip: shown.chip === true
    readonly property real chipMax: Math.min(300, (width > 0 ? width : 332) - 32)
    implicitHeight: chip ? chipBox.height : card.height

    Rectangle {
        id: chipBox
        visible: notice.chip
        anchors.horizontalCenter: parent.horizontalCenter
        width: chipRow.implicitWidth + 24
        height: chipRow.implicitHeight + 12
        radius: 12
        color: notice.shown.fill || "transparent"
        border.width: 1
        border.color: notice.shown.border || "transparent"
        Row {
            id: chipRow
            anchors.centerIn: parent
            spacing: 8
            GlyphIcon {
                anchors.verticalCenter: parent.verticalCenter
                glyph: notice.shown.glyph || ""
                size: 20
                tint: notice.shown.tint || "gray"
            }
            Text {
                id: chipText
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, notice.chipMax - 24 - 28 - (timeText.visible ? timeText.implicitWidth + 8 : 0))
                text: notice.shown.text || ""
                wrapMode: Text.Wrap
                font.pixelSize: 14
                color: notice.shown.textColor || "gray"
                // Start-aligned in the text's own direction.
                horizontalAlignment: notice.shown.rightToLeft ? Text.AlignRight : Text.AlignLeft
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            TabularText {
                id: timeText
                objectName: "noticeTime"
                visible: (notice.shown.time || "") !== ""
                anchors.verticalCenter: parent.verticalCenter
                text: notice.shown.time || ""
                pixelSize: 11
                color: notice.shown.timeColor || "gray"
            }
        }
    }

    Rectangle {
        id: card
        visible: !notice.chip
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(280, notice.width > 0 ? notice.width - 32 : 280)
        height: cardColumn.implicitHeight + 24
        radius: 12
        color: notice.shown.fill || "transparent"
        border.width: 1
        border.color: notice.shown.border || "transparent"
        Column {
            id: cardColumn
            y: 12
            width: parent.width - 24
            x: 12
            spacing: 4
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 40
                height: 40
                radius: 20
                color: "#8B4513"
                GlyphIcon { anchors.centerIn: parent; glyph: "group"; size: 24; tint: "#FFB366" }
            }
            Text {
                textFormat: Text.PlainText
                width: parent.width
                text: notice.shown.title || ""
                font.bold: true
                font.pixelSize: 14
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: notice.shown.titleColor || "gray"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Repeater {
                model: [notice.shown.line2 || "", notice.shown.line3 || ""]
                delegate: Text {
                    textFormat: Text.PlainText
                    required property string modelData
                    width: cardColumn.width
                    text: modelData
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    color: notice.shown.textColor || "gray"
                }
            }
        }
    }
}
