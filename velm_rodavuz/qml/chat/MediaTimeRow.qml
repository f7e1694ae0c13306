import QtQuick
import "../components"

// The time of an image or video bubble with its delivery mark: a clock while it is being
// sent, a "SEND" or "RESEND" chip on a failed own row, a dot once delivered or read. Over a
// picture (onPicture) it is white with a shadow; under a caption it takes the bubble's colours.
Row {
    id: timeRow
    objectName: "bubbleTime"
    required property QtObject item
    property bool onPicture: false
    property int fontSize: onPicture ? 11 : 11
    spacing: onPicture ? 6 : 4

    readonly property color textTint: onPicture ? "white" : item.timeColor
    readonly property color markTint: onPicture ? "white" : Qt.rgba(item.foreground.r, item.foreground.g, item.foreground.b, 0.7)

    GlyphIcon {
        visible: timeRow.item.isStarred && !timeRow.item.inMediaGroup
        anchors.verticalCenter: parent.verticalCenter
        glyph: "star"
        size: timeRow.onPicture ? 16 : 20
        tint: "#FFD54F"
    }
    Text {
        textFormat: Text.PlainText
        anchors.verticalCenter: parent.verticalCenter
        visible: timeRow.item.showFooter
        text: timeRow.item.timeLabel
        font.pixelSize: timeRow.fontSize
        font.weight: timeRow.onPicture ? Font.Medium : Font.Normal
        color: timeRow.textTint
        style: timeRow.onPicture ? Text.Raised : Text.Normal
        styleColor: Qt.rgba(0, 0, 0, 0.6)
    }
    GlyphIcon {
        visible: timeRow.item.statusMark === "clock"
        anchors.verticalCenter: parent.verticalCenter
        glyph: "schedule"
        size: 11
        tint: timeRow.markTint
    }
    Rectangle {
        visible: timeRow.item.statusMark === "send" || timeRow.item.statusMark === "resend"
        anchors.verticalCenter: parent.verticalCenter
        width: chipText.implicitWidth + 10
        height: chipText.implicitHeight + 4
        radius: 4
        color: timeRow.onPicture ? Qt.rgba(0, 0, 0, 0.55)
                                 : Qt.rgba(timeRow.item.foreground.r, timeRow.item.foreground.g, timeRow.item.foreground.b, 0.2)
        Text {
            id: chipText
            textFormat: Text.PlainText
            anchors.centerIn: parent
            text: timeRow.item.statusMark === "resend" ? "RESEND" : "SEND"
            font.pixelSize: timeRow.onPicture ? 8 : 10
            font.bold: true
            color: timeRow.onPicture ? "white" : timeRow.item.foreground
        }
        MouseArea {
            anchors.fill: parent
            Accessible.role: Accessible.Button
            Accessible.name: chipText.text
            onClicked: timeRow.item.resend()
        }
    }
    Rectangle {
        visible: timeRow.item.statusMark === "delivered" || timeRow.item.statusMark === "read"
        anchors.verticalCenter: parent.verticalCenter
        width: timeRow.onPicture ? 7 : 8
        height: width
        radius: width / 2
        color: timeRow.item.statusMark === "read" ? timeRow.item.seenColor
                                                  : (timeRow.onPicture ? Qt.rgba(1, 1, 1, 0.92) : timeRow.markTint)
    }
}
