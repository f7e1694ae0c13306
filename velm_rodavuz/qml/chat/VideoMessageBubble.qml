import QtQuick
import QtQuick.Controls.Material
import velm.widgets 1.0
import "../components"

// One video message: its still thumbnail (never the playing video) under the overlay of its
// transfer state: the upload ring, "SEND" after a failed upload, the download button, ring
// or failure, or the play glyph; the duration pill, the size badge, caption and time. A tap
// on the box opens the full-screen player.
Item {
    id: bubble
    required property QtObject item
    readonly property bool grouped: item.inMediaGroup
    readonly property bool hasCaption: item.caption !== "" && !grouped
    readonly property color fg: item.foreground
    // A tile of a run under its time bar is cut to the run's corners.
    property real groupCorner: 0
    readonly property real radius: grouped ? Math.max(4, groupCorner) : 16

    implicitWidth: item.isViewOnce ? 220 + 24 : item.boxWidth
    implicitHeight: surface.height

    Rectangle {
        id: surface
        width: parent.width
        height: column.implicitHeight
        radius: bubble.radius
        color: bubble.item.background

        Column {
            id: column
            width: parent.width

            Loader {
                active: bubble.item.isForwarded && !bubble.grouped
                visible: active
                sourceComponent: Component {
                    Row {
                        leftPadding: 10
                        topPadding: 6
                        bottomPadding: 4
                        spacing: 4
                        GlyphIcon { glyph: "forward"; size: 12; tint: Qt.rgba(bubble.fg.r, bubble.fg.g, bubble.fg.b, 0.6) }
                        Text { text: "Forwarded"; font.italic: true; font.pixelSize: 11; color: Qt.rgba(bubble.fg.r, bubble.fg.g, bubble.fg.b, 0.6) }
                    }
                }
            }

            Loader {
                active: bubble.item.isViewOnce
                visible: active
                width: parent.width
                sourceComponent: Component {
                    Item {
                        width: parent.width
                        height: visible ? 40 : 0
                        // Consumed: drawn faded.
                        opacity: bubble.item.viewOnceConsumed ? 0.5 : 1
                        Row {
                            anchors.verticalCenter: parent.verticalCenter
                            x: 12
                            spacing: 6
                            Rectangle {
                                width: 18; height: 18; radius: 9
                                color: "transparent"
                                border.width: 1.5
                                border.color: Qt.rgba(bubble.fg.r, bubble.fg.g, bubble.fg.b, 0.8)
                                Text { anchors.centerIn: parent; text: "x1"; font.pixelSize: 9; font.weight: Font.DemiBold; color: bubble.fg }
                            }
                            Text { text: "View once"; font.italic: true; font.pixelSize: 12; color: Qt.rgba(bubble.fg.r, bubble.fg.g, bubble.fg.b, 0.8) }
                        }
                        MediaTimeRow { item: bubble.item; anchors.right: parent.right; anchors.rightMargin: 12; anchors.verticalCenter: parent.verticalCenter }
                        MouseArea {
                            anchors.fill: parent
                            z: -1
                            Accessible.role: Accessible.Button
                            Accessible.name: "View once"
                            onClicked: bubble.item.open()
                        }
                    }
                }
            }

            Item {
                id: box
                objectName: "videoBox_" + bubble.item.messageId
                visible: !bubble.item.isViewOnce
                width: bubble.item.boxWidth
                height: visible ? bubble.item.boxHeight : 0
                readonly property string state: bubble.item.state
                readonly property bool veiled: state !== "play" && state !== "none"

                MouseArea {
                    anchors.fill: parent
                    Accessible.role: Accessible.Button
                    Accessible.name: "Play video"
                    onClicked: bubble.item.open()
                }

                RoundedPicture {
                    id: thumbnail
                    anchors.fill: parent
                    source: bubble.item.source
                    cover: !bubble.grouped
                    decodeSize: 320
                    backing: bubble.grouped ? "#E0E0E0" : bubble.item.background
                    radiusTop: bubble.item.isForwarded ? 0 : bubble.radius
                    radiusBottom: bubble.hasCaption ? 0 : bubble.radius
                }
                // No thumbnail (yet): a camera over the word "Video".
                Loader {
                    anchors.fill: parent
                    active: bubble.item.source === "" || thumbnail.failed
                    sourceComponent: Component {
                        Item {
                            Rectangle {
                                anchors.fill: parent
                                radius: bubble.radius
                                color: "#E0E0E0"
                                Column {
                                    anchors.centerIn: parent
                                    visible: !box.veiled
                                    GlyphIcon { anchors.horizontalCenter: parent.horizontalCenter; text: "\ue04b"; size: bubble.grouped ? 22 : 40; tint: "#9E9E9E" }
                                    Text { anchors.horizontalCenter: parent.horizontalCenter; visible: !bubble.grouped; text: "Video"; font.pixelSize: 13; color: "#9E9E9E" }
                                }
                            }
                        }
                    }
                }
                Rectangle {
                    anchors.fill: parent
                    visible: box.veiled
                    radius: bubble.radius
                    color: Qt.rgba(0, 0, 0, 0.6)
                }

                // The play glyph: the video can be opened.
                Loader {
                    anchors.fill: parent
                    active: box.state === "play"
                    sourceComponent: Component {
                        Item {
                            Rectangle {
                                anchors.fill: parent
                                radius: bubble.radius
                                color: Qt.rgba(0, 0, 0, 0.09)
                                Rectangle {
                                    objectName: "playGlyph"
                                    anchors.centerIn: parent
                                    width: bubble.grouped ? 34 : 56
                                    height: width
                                    radius: width / 2
                                    color: Qt.rgba(0, 0, 0, 0.48)
                                    border.width: 1
                                    border.color: Qt.rgba(1, 1, 1, 0.28)
                                    GlyphIcon { anchors.centerIn: parent; text: "\ue037"; size: bubble.grouped ? 20 : 32; tint: "white" }
                                }
                            }
                        }
                    }
                }

                Loader {
                    anchors.fill: parent
                    active: box.state === "upload"
                    sourceComponent: Component {
                        Item {
                            Column {
                                anchors.centerIn: parent
                                spacing: 6
                                Item {
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    width: bubble.grouped ? 24 : 40
                                    height: width
                                    ProgressRing { anchors.fill: parent; value: bubble.item.progress; stroke: bubble.grouped ? 2 : 3 }
                                    GlyphIcon { anchors.centerIn: parent; visible: bubble.item.canCancelUpload; glyph: "close"; size: bubble.grouped ? 14 : 20; tint: "white" }
                                    MouseArea {
                                        anchors.fill: parent
                                        enabled: bubble.item.canCancelUpload
                                        Accessible.role: Accessible.Button
                                        Accessible.name: "Cancel upload"
                                        onClicked: bubble.item.cancelUpload()
                                    }
                                }
                                Text { textFormat: Text.PlainText; anchors.horizontalCenter: parent.horizontalCenter; visible: !bubble.grouped; text: bubble.item.uploadText; font.pixelSize: 13; color: "white" }
                            }
                        }
                    }
                }

                Loader {
                    anchors.fill: parent
                    active: box.state === "retryUpload"
                    sourceComponent: Component {
                        Item {
                            Item {
                                anchors.fill: parent
                                Rectangle {
                                    id: sendAgain
                                    anchors.centerIn: parent
                                    width: bubble.grouped ? 44 : 60
                                    height: width
                                    radius: width / 2
                                    color: "white"
                                    Text { anchors.centerIn: parent; text: "SEND"; font.bold: true; font.pixelSize: bubble.grouped ? 10 : 13; color: "black" }
                                }
                                Text {
                                    textFormat: Text.PlainText
                                    anchors.top: sendAgain.bottom
                                    anchors.topMargin: 8
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    visible: !bubble.grouped && bubble.item.failureReason !== ""
                                    width: Math.min(implicitWidth, parent.width - 24)
                                    text: bubble.item.failureReason
                                    horizontalAlignment: Text.AlignHCenter
                                    wrapMode: Text.Wrap
                                    maximumLineCount: 3
                                    elide: Text.ElideRight
                                    font.pixelSize: 12
                                    color: "white"
                                    Accessible.name: text
                                }
                                MouseArea {
                                    anchors.fill: parent
                                    Accessible.role: Accessible.Button
                                    Accessible.name: "Send again"
                                    onClicked: bubble.item.retryUpload()
                                }
                            }
                        }
                    }
                }

                Loader {
                    anchors.fill: parent
                    active: box.state === "downloadButton" || box.state === "failed"
                    sourceComponent: Component {
                        Item {
                            Column {
                                anchors.centerIn: parent
                                width: parent.width - 16
                                spacing: 4
                                GlyphIcon {
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    text: box.state === "failed" ? "\ue000" : "\ue04b"
                                    size: bubble.grouped ? 20 : 36
                                    tint: "white"
                                }
                                Text {
                                    textFormat: Text.PlainText
                                    width: parent.width
                                    visible: box.state === "failed" || bubble.item.mobileDataHint
                                    text: box.state === "failed" ? bubble.item.failureTitle : "Wi‑Fi only — tap to use mobile data"
                                    horizontalAlignment: Text.AlignHCenter
                                    wrapMode: Text.Wrap
                                    maximumLineCount: 2
                                    elide: Text.ElideRight
                                    font.pixelSize: bubble.grouped ? 8 : 12
                                    color: "white"
                                }
                                Rectangle {
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    width: downloadRow.implicitWidth + 20
                                    height: downloadRow.implicitHeight + 10
                                    radius: height / 2
                                    color: "white"
                                    Row {
                                        id: downloadRow
                                        anchors.centerIn: parent
                                        spacing: 4
                                        GlyphIcon { anchors.verticalCenter: parent.verticalCenter; glyph: "download"; size: bubble.grouped ? 12 : 18; tint: "black" }
                                        Text { anchors.verticalCenter: parent.verticalCenter; visible: !bubble.grouped; text: "Download"; font.pixelSize: 13; font.weight: Font.DemiBold; color: "black" }
                                    }
                                    MouseArea {
                                        anchors.fill: parent
                                        Accessible.role: Accessible.Button
                                        Accessible.name: "Download"
                                        onClicked: box.state === "failed" ? bubble.item.retryDownload() : bubble.item.startDownload()
                                    }
                                }
                            }
                        }
                    }
                }

                Loader {
                    anchors.fill: parent
                    active: box.state === "downloadProgress"
                    sourceComponent: Component {
                        Item {
                            Column {
                                anchors.centerIn: parent
                                spacing: 4
                                Item {
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    width: bubble.grouped ? 24 : 60
                                    height: width
                                    ProgressRing { anchors.fill: parent; value: bubble.item.progress; stroke: bubble.grouped ? 2 : 4 }
                                    GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: bubble.grouped ? 14 : 26; tint: "white" }
                                    MouseArea {
                                        anchors.fill: parent
                                        Accessible.role: Accessible.Button
                                        Accessible.name: "Cancel download"
                                        onClicked: bubble.item.cancelDownload()
                                    }
                                }
                                Text { textFormat: Text.PlainText; anchors.horizontalCenter: parent.horizontalCenter; text: bubble.item.progressText; font.bold: true; font.pixelSize: bubble.grouped ? 10 : 14; color: "white" }
                                Text { anchors.horizontalCenter: parent.horizontalCenter; visible: !bubble.grouped; text: "Downloading..."; font.pixelSize: 12; color: "white" }
                            }
                        }
                    }
                }

                Loader {
                    anchors.fill: parent
                    active: bubble.item.sizeBadge !== ""
                    sourceComponent: Component {
                        Item {
                            Rectangle {
                                anchors.top: parent.top
                                anchors.left: parent.left
                                anchors.margins: bubble.grouped ? 2 : 8
                                width: sizeText.implicitWidth + 8
                                height: sizeText.implicitHeight + 4
                                radius: 4
                                color: Qt.rgba(0, 0, 0, 0.72)
                                Text { id: sizeText; textFormat: Text.PlainText; anchors.centerIn: parent; text: bubble.item.sizeBadge; font.pixelSize: bubble.grouped ? 8 : 11; font.weight: Font.DemiBold; color: "white" }
                            }
                        }
                    }
                }
                Loader {
                    anchors.fill: parent
                    active: bubble.item.durationText !== ""
                    sourceComponent: Component {
                        Item {
                            Rectangle {
                                anchors.top: parent.top
                                anchors.right: parent.right
                                anchors.margins: 10
                                width: durationLabel.implicitWidth + 14
                                height: durationLabel.implicitHeight + 6
                                radius: height / 2
                                color: Qt.rgba(0, 0, 0, 0.38)
                                border.width: 1
                                border.color: Qt.rgba(1, 1, 1, 0.22)
                                Text { id: durationLabel; textFormat: Text.PlainText; anchors.centerIn: parent; text: bubble.item.durationText; font.pixelSize: 12; font.weight: Font.DemiBold; color: "white" }
                            }
                        }
                    }
                }

                GlyphIcon {
                    visible: bubble.item.isStarred && (bubble.grouped || !bubble.hasCaption)
                    anchors.top: parent.top
                    anchors.topMargin: bubble.grouped ? 4 : 6
                    x: bubble.item.isMe ? parent.width - width - 6 : 6
                    glyph: "star"; size: 20; tint: "#FFD54F"
                }
                Loader {
                    anchors.fill: parent
                    active: bubble.item.showFooter && !bubble.hasCaption && !bubble.grouped
                    sourceComponent: Component {
                        Item {
                            Rectangle {
                                anchors.left: parent.left
                                anchors.right: parent.right
                                anchors.bottom: parent.bottom
                                height: 56
                                radius: bubble.radius
                                gradient: Gradient {
                                    GradientStop { position: 0; color: "transparent" }
                                    GradientStop { position: 1; color: Qt.rgba(0, 0, 0, 0.45) }
                                }
                            }
                        }
                    }
                }
                Loader {
                    anchors.fill: parent
                    active: !bubble.hasCaption && (bubble.item.showFooter || (bubble.grouped && bubble.item.isMe)) && !(bubble.grouped && box.state === "retryUpload")
                    sourceComponent: Component {
                        Item {
                            MediaTimeRow {
                                item: bubble.item
                                onPicture: true
                                fontSize: bubble.grouped ? 9 : 11
                                anchors.right: parent.right
                                anchors.bottom: parent.bottom
                                anchors.rightMargin: bubble.grouped ? 6 : 8
                                anchors.bottomMargin: 6
                            }
                        }
                    }
                }
            }

            Loader {
                active: bubble.hasCaption
                visible: active
                width: parent.width
                sourceComponent: Component {
                    Column {
                        width: parent.width
                        padding: 10
                        spacing: 2
                        // A search hit is marked in the caption; the caption keeps its own direction.
                        Text {
                            readonly property bool hit: bubble.item.captionHtml !== ""
                            textFormat: hit ? Text.RichText : Text.PlainText
                            width: parent.width - 20
                            text: hit ? bubble.item.captionHtml : bubble.item.caption
                            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                            clip: hit
                            horizontalAlignment: bubble.item.captionRightToLeft ? Text.AlignRight : Text.AlignLeft
                            font.pixelSize: bubble.item.captionFontSize
                            color: bubble.fg
                            Accessible.name: bubble.item.caption
                        }
                        MediaTimeRow { visible: bubble.item.showFooter; item: bubble.item; anchors.right: parent.right; anchors.rightMargin: 10 }
                    }
                }
            }
        }
    }
}
