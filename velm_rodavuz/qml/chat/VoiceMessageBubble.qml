import QtQuick
import QtQuick.Controls.Material
import "../components"

// One voice note: the play button (or the upload or download ring), the waveform, the
// speed chip, the length or remaining time and the time row, in one rounded box.
Item {
    id: bubble
    required property QtObject item
    // The row the note stands in: a note in a run takes the run's corners.
    property QtObject row: null
    readonly property color fg: item.foreground
    function tint(a) { return Qt.rgba(fg.r, fg.g, fg.b, a) }

    MediaBubbleWidth {
        id: widthRule
        factor: 0.78
        windowWidth: bubble.Window.width > 0 ? bubble.Window.width : 1280
    }
    implicitWidth: widthRule.maxWidth
    implicitHeight: box.height

    Rectangle {
        id: box
        objectName: "voiceBubble_" + bubble.item.messageId
        width: parent.width
        height: column.implicitHeight + 12
        color: "transparent"
        Accessible.role: Accessible.StaticText
        Accessible.name: bubble.item.accessibleName

        // 18 on every corner, a joined corner smaller where the note joins its run.
        BubbleFrame {
            objectName: "voiceBubbleShape"
            anchors.fill: parent
            fillColor: bubble.item.background
            radiusTopLeft: bubble.row ? bubble.row.radiusTopLeft : 18
            radiusTopRight: bubble.row ? bubble.row.radiusTopRight : 18
            radiusBottomLeft: bubble.row ? bubble.row.radiusBottomLeft : 18
            radiusBottomRight: bubble.row ? bubble.row.radiusBottomRight : 18
        }

        Column {
            id: column
            x: 12
            y: 6
            width: parent.width - 24
            spacing: 4

            Row {
                visible: bubble.item.isForwarded
                spacing: 4
                GlyphIcon { glyph: "forward"; size: 12; tint: bubble.tint(0.6) }
                Text { text: "Forwarded"; font.italic: true; font.pixelSize: 11; color: bubble.tint(0.6) }
            }

            Row {
                width: parent.width
                spacing: 10

                Item {
                    width: 40
                    height: 40 + (percent.visible ? percent.height : 0)
                    Rectangle {
                        width: 40
                        height: 40
                        radius: 20
                        scale: 1.22
                        color: bubble.tint(0.1)
                    }
                    // Transfer rings: the value, a turning inner ring, a close mark.
                    Item {
                        visible: bubble.item.button === "uploadRing" || bubble.item.button === "downloadRing"
                        width: 40
                        height: 40
                        ProgressRing {
                            anchors.centerIn: parent
                            width: 30
                            height: 30
                            stroke: 2.5
                            value: bubble.item.transferProgress
                            tint: bubble.fg
                            track: bubble.tint(0.2)
                        }
                        BusyIndicator {
                            anchors.centerIn: parent
                            width: 23
                            height: 23
                            running: parent.visible
                            Material.accent: bubble.tint(0.35)
                        }
                        GlyphIcon {
                            anchors.centerIn: parent
                            visible: bubble.item.button === "downloadRing" || bubble.item.canCancelUpload
                            glyph: "close"
                            size: 16
                            tint: bubble.fg
                            MouseArea {
                                anchors.fill: parent
                                anchors.margins: -8
                                Accessible.role: Accessible.Button
                                Accessible.name: "Cancel"
                                onClicked: bubble.item.button === "downloadRing" ? bubble.item.cancelDownload() : bubble.item.cancelUpload()
                            }
                        }
                    }
                    GlyphIcon {
                        visible: bubble.item.button !== "uploadRing" && bubble.item.button !== "downloadRing"
                        x: (40 - width) / 2
                        y: (40 - height) / 2
                        size: 24
                        glyph: bubble.item.button === "pause" ? "pause"
                             : bubble.item.button === "resend" ? "arrow_upward"
                             : bubble.item.button === "download" || bubble.item.button === "retryDownload" ? "download" : "play"
                        tint: bubble.item.button === "resend" ? "#F44336"
                            : bubble.item.button === "play" ? bubble.item.playIconColor : bubble.fg
                    }
                    MouseArea {
                        width: 40
                        height: 40
                        visible: bubble.item.button !== "uploadRing" && bubble.item.button !== "downloadRing"
                        Accessible.role: Accessible.Button
                        Accessible.name: bubble.item.button === "pause" ? "Pause" : bubble.item.button === "resend" ? "Send again"
                                       : bubble.item.button === "play" ? "Play" : "Download"
                        onClicked: {
                            const b = bubble.item.button
                            if (b === "play" || b === "pause") bubble.item.togglePlay()
                            else if (b === "resend") bubble.item.retryUpload()
                            else if (b === "download") bubble.item.startDownload()
                            else if (b === "retryDownload") bubble.item.retryDownload()
                        }
                    }
                    Text {
                        id: percent
                        textFormat: Text.PlainText
                        visible: text !== ""
                        y: 44
                        width: 40
                        horizontalAlignment: Text.AlignHCenter
                        text: bubble.item.percentText
                        font.pixelSize: 9
                        font.bold: true
                        color: bubble.tint(0.7)
                    }
                }

                Column {
                    width: parent.width - 50
                    spacing: 4
                    Row {
                        width: parent.width
                        spacing: 6
                        VoiceWaveform {
                            id: waveform
                            item: bubble.item
                            width: parent.width - speedChip.width - 6
                            height: 32
                            bars: bubble.item.bars(width)
                            progress: bubble.item.stripProgress
                            activeColor: bubble.item.activeColor
                            inactiveColor: bubble.item.inactiveColor
                        }
                        Rectangle {
                            id: speedChip
                            anchors.verticalCenter: waveform.verticalCenter
                            width: speedText.implicitWidth + 12
                            height: speedText.implicitHeight + 6
                            radius: 8
                            color: bubble.tint(0.1)
                            Text {
                                id: speedText
                                textFormat: Text.PlainText
                                anchors.centerIn: parent
                                text: bubble.item.speedLabel
                                font.pixelSize: 12
                                font.weight: Font.Medium
                                color: bubble.tint(0.8)
                            }
                            MouseArea {
                                anchors.fill: parent
                                Accessible.role: Accessible.Button
                                Accessible.name: "Playback speed " + speedText.text
                                onClicked: bubble.item.cycleSpeed()
                            }
                        }
                    }
                    Item {
                        width: parent.width
                        height: Math.max(durationLabel.implicitHeight, timeRow.implicitHeight)
                        Text {
                            id: durationLabel
                            textFormat: Text.PlainText
                            anchors.verticalCenter: parent.verticalCenter
                            text: bubble.item.durationText
                            font.pixelSize: 11
                            color: bubble.tint(0.7)
                        }
                        MediaTimeRow {
                            id: timeRow
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            item: bubble.item
                        }
                    }
                }
            }
        }
    }
}
