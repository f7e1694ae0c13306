import QtQuick
import QtQuick.Controls.Material
import "../components"

// One document message: the file tile with its type icon and transfer overlay, the name and
// the info line (or the inline player of an audio file), the caption, and the time row with
// the share, forward and save buttons. A tap on the file opens it in the desktop's handler.
Item {
    id: bubble
    required property QtObject item
    readonly property color fg: item.foreground
    function tint(a) { return Qt.rgba(fg.r, fg.g, fg.b, a) }

    MediaBubbleWidth {
        id: widthRule
        factor: 0.7
        windowWidth: bubble.Window.width > 0 ? bubble.Window.width : 1280
    }
    implicitWidth: widthRule.maxWidth
    implicitHeight: box.height

    Rectangle {
        id: box
        objectName: "documentBubble_" + bubble.item.messageId
        width: parent.width
        height: column.implicitHeight + 24
        radius: 16
        color: bubble.item.background
        clip: true

        Column {
            id: column
            x: 12
            y: 12
            width: parent.width - 24
            spacing: 8

            Row {
                visible: bubble.item.isForwarded
                spacing: 4
                GlyphIcon { glyph: "forward"; size: 12; tint: bubble.tint(0.6) }
                Text { text: "Forwarded"; font.italic: true; font.pixelSize: 11; color: bubble.tint(0.6) }
            }

            Loader {
                width: parent.width
                active: bubble.item.inlinePlayer
                visible: active
                sourceComponent: Column {
                    spacing: 4
                    InlineAudioPlayer {
                        width: parent.width
                        messageId: bubble.item.messageId
                        path: bubble.item.localPath
                        title: bubble.item.displayName
                        tint: bubble.fg
                    }
                    Text {
                        textFormat: Text.PlainText
                        width: parent.width
                        text: bubble.item.typeAndSize
                        elide: Text.ElideRight
                        font.pixelSize: 12
                        font.weight: Font.Medium
                        color: bubble.tint(0.85)
                    }
                }
            }

            Row {
                id: preview
                visible: !bubble.item.inlinePlayer
                width: parent.width
                spacing: 12

                Rectangle {
                    id: tile
                    width: 48
                    height: 48
                    radius: 8
                    color: bubble.item.tileColor
                    GlyphIcon { anchors.centerIn: parent; glyph: bubble.item.typeIcon; size: 24; tint: "white" }
                    Rectangle {
                        anchors.fill: parent
                        radius: 8
                        visible: bubble.item.overlay !== ""
                        color: Qt.rgba(0, 0, 0, bubble.item.overlay === "downloadButton" ? 0.78 : 0.6)
                        Rectangle {
                            visible: bubble.item.overlay === "resend"
                            anchors.centerIn: parent
                            width: 40; height: 40; radius: 20
                            color: "white"
                            Text { anchors.centerIn: parent; text: "SEND"; font.pixelSize: 9; font.bold: true; color: "black" }
                            MouseArea {
                                anchors.fill: parent
                                Accessible.role: Accessible.Button
                                Accessible.name: "Send again"
                                onClicked: bubble.item.retryUpload()
                            }
                        }
                        ProgressRing {
                            visible: bubble.item.overlay === "upload" || bubble.item.overlay === "downloading"
                            anchors.centerIn: parent
                            width: bubble.item.overlay === "upload" ? 40 : 24
                            height: width
                            stroke: bubble.item.overlay === "upload" ? 3 : 2.5
                            value: bubble.item.progress
                        }
                        GlyphIcon {
                            visible: (bubble.item.overlay === "upload" && bubble.item.canCancelUpload) || bubble.item.overlay === "downloading"
                            anchors.centerIn: parent
                            glyph: "close"
                            size: bubble.item.overlay === "upload" ? 24 : 16
                            tint: "white"
                            MouseArea {
                                anchors.fill: parent
                                anchors.margins: -12
                                Accessible.role: Accessible.Button
                                Accessible.name: "Cancel"
                                onClicked: bubble.item.overlay === "upload" ? bubble.item.cancelUpload() : bubble.item.cancelDownload()
                            }
                        }
                        Rectangle {
                            visible: bubble.item.overlay === "downloadButton"
                            anchors.centerIn: parent
                            width: 30; height: 30; radius: 15
                            color: "white"
                            GlyphIcon { anchors.centerIn: parent; glyph: "download"; size: 20; tint: "black" }
                            MouseArea {
                                anchors.fill: parent
                                Accessible.role: Accessible.Button
                                Accessible.name: "Download"
                                onClicked: bubble.item.retryDownload()
                            }
                        }
                        GlyphIcon {
                            visible: bubble.item.overlay === "downloadFailed"
                            anchors.centerIn: parent
                            glyph: "error_outline"
                            size: 20
                            tint: "white"
                        }
                    }
                }
                Column {
                    width: parent.width - 60
                    spacing: 4
                    Text {
                        textFormat: Text.PlainText
                        width: parent.width
                        text: bubble.item.displayName
                        maximumLineCount: 4
                        objectName: "documentName"
                        // Between words where it can, inside one only when a word is longer than the line.
                        wrapMode: Text.Wrap
                        elide: Text.ElideRight
                        font.pixelSize: 14
                        font.weight: Font.Medium
                        color: bubble.fg
                    }
                    Text {
                        textFormat: Text.PlainText
                        width: parent.width
                        text: bubble.item.infoLine
                        elide: Text.ElideRight
                        font.pixelSize: 12
                        font.weight: Font.Medium
                        color: bubble.tint(0.85)
                    }
                }
                // The tile's overlays take their own taps first.
                z: -1
            }

            Text {
                textFormat: Text.PlainText
                visible: bubble.item.failureReason !== ""
                width: parent.width
                text: bubble.item.failureReason
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: bubble.tint(0.85)
                Accessible.name: text
            }

            Text {
                textFormat: Text.PlainText
                visible: bubble.item.caption !== ""
                width: parent.width
                text: bubble.item.caption
                wrapMode: Text.Wrap
                font.pixelSize: bubble.item.captionFontSize
                color: bubble.fg
            }

            Item {
                width: parent.width
                height: Math.max(actions.height, timeRow.implicitHeight)
                Row {
                    id: actions
                    visible: bubble.item.showActions
                    spacing: 6
                    Repeater {
                        model: [{ glyph: "share", name: "Share", act: "share" }]
                               .concat(bubble.item.canForward ? [{ glyph: "forward", name: "Forward", act: "forward" }] : [])
                               .concat([{ glyph: "download", name: "Save", act: "save" }])
                        delegate: Rectangle {
                            required property var modelData
                            width: 38; height: 38; radius: 9
                            color: bubble.tint(0.12)
                            GlyphIcon { anchors.centerIn: parent; glyph: parent.modelData.glyph; size: 20; tint: bubble.tint(0.85) }
                            MouseArea {
                                anchors.fill: parent
                                Accessible.role: Accessible.Button
                                Accessible.name: parent.modelData.name
                                onClicked: {
                                    const act = parent.modelData.act
                                    if (act === "share") bubble.item.share()
                                    else if (act === "forward") bubble.item.forward()
                                    else bubble.item.save()
                                }
                            }
                        }
                    }
                }
                MediaTimeRow {
                    id: timeRow
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    item: bubble.item
                }
            }
        }

        // A tap on the file row opens it (not while it downloads).
        MouseArea {
            x: column.x
            y: column.y + preview.y
            width: preview.width - 60
            height: preview.height
            visible: preview.visible && bubble.item.tappable
            anchors.leftMargin: 60
            Accessible.role: Accessible.Button
            Accessible.name: "Open " + bubble.item.displayName
            onClicked: bubble.item.open()
        }
    }
}
