import QtQuick
import QtQuick.Controls.Material
import "../components"

// Inside the frame of a row that is not text: a contact card's name, or each message of a
// run of media with its picture (or its label when this device has no file) and caption,
// then the time.
Item {
    id: content
    required property QtObject bubble
    implicitWidth: width
    implicitHeight: items.implicitHeight

    Column {
        id: items
        width: parent.width
        spacing: 8

        Row {
            visible: content.bubble.kind === "contact"
            width: parent.width
            spacing: 8
            GlyphIcon {
                id: contactIcon
                anchors.verticalCenter: parent.verticalCenter
                glyph: "person"
                size: 20
                tint: content.bubble.foreground
            }
            Text {
                textFormat: Text.PlainText
                width: parent.width - contactIcon.width - parent.spacing
                anchors.verticalCenter: parent.verticalCenter
                text: content.bubble.kindText
                wrapMode: Text.Wrap
                font.pixelSize: 16
                font.weight: Font.DemiBold
                color: content.bubble.foreground
            }
        }

        Repeater {
            model: content.bubble.mediaItems
            delegate: Column {
                id: item
                required property var modelData
                width: items.width
                spacing: 4

                Image {
                    visible: item.modelData.source !== ""
                    width: parent.width
                    height: visible ? Math.min(160, width * 0.5) : 0
                    source: item.modelData.source
                    sourceSize.width: 512
                    fillMode: Image.PreserveAspectCrop
                    asynchronous: false
                    Accessible.role: Accessible.Graphic
                    Accessible.name: item.modelData.label
                }
                Rectangle {
                    visible: item.modelData.source === ""
                    width: parent.width
                    height: visible ? 56 : 0
                    radius: 10
                    color: Qt.rgba(content.bubble.foreground.r, content.bubble.foreground.g, content.bubble.foreground.b, 0.1)
                    Column {
                        anchors.centerIn: parent
                        Text {
                            textFormat: Text.PlainText
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: item.modelData.label
                            font.pixelSize: 15
                            color: content.bubble.foreground
                        }
                        Text {
                            textFormat: Text.PlainText
                            anchors.horizontalCenter: parent.horizontalCenter
                            visible: text !== ""
                            text: item.modelData.downloadText
                            font.pixelSize: 12
                            color: content.bubble.foreground
                        }
                    }
                    TapHandler {
                        enabled: item.modelData.canDownload
                        onTapped: content.bubble.downloadMedia(item.modelData.messageId)
                    }
                    Accessible.role: Accessible.Button
                    Accessible.name: item.modelData.label + " " + item.modelData.downloadText
                }
                ProgressBar {
                    visible: item.modelData.uploading === true
                    width: parent.width
                    value: item.modelData.uploadProgress || 0
                    Accessible.name: "Upload progress"
                }
                Text {
                    textFormat: Text.PlainText
                    visible: (item.modelData.uploadText || "") !== ""
                    width: parent.width
                    text: item.modelData.uploadText || ""
                    wrapMode: Text.Wrap
                    font.pixelSize: 13
                    color: content.bubble.foreground
                    Accessible.name: text
                }
                TextEdit {
                    visible: item.modelData.caption !== ""
                    width: parent.width
                    text: item.modelData.caption
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    font.pixelSize: 15
                    color: content.bubble.foreground
                    selectionColor: Qt.rgba(content.bubble.foreground.r, content.bubble.foreground.g, content.bubble.foreground.b, 0.3)
                    selectedTextColor: content.bubble.foreground
                }
            }
        }

        Text {
            objectName: "bubbleTime"
            textFormat: Text.PlainText
            anchors.right: parent.right
            text: content.bubble.timeLabel
            font.pixelSize: 12
            color: content.bubble.timeColor
        }
    }
}
