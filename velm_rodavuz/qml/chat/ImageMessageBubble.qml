import QtQuick
import QtQuick.Controls.Material
import velm.widgets 1.0
import "../components"

// One image message: the picture in a box of its remembered size (no jump when it loads),
// the overlay of its transfer state, its size badge, the caption and the time row. A tap
// on the picture opens it full screen; the overlays' own controls take their taps first.
Item {
    id: bubble
    required property QtObject item
    readonly property bool grouped: item.inMediaGroup
    readonly property bool hasCaption: item.caption !== "" && !grouped
    readonly property color fg: item.foreground
    readonly property color tint10: Qt.rgba(fg.r, fg.g, fg.b, 0.1)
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

            // A view-once image is never shown here: one line in its place.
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
                objectName: "imageBox_" + bubble.item.messageId
                visible: !bubble.item.isViewOnce
                width: bubble.item.boxWidth
                height: visible ? bubble.item.boxHeight : 0
                readonly property string state: bubble.item.state

                MouseArea {
                    anchors.fill: parent
                    Accessible.role: Accessible.Button
                    Accessible.name: "Open photo"
                    onClicked: bubble.item.open()
                }

                RoundedPicture {
                    id: picture
                    anchors.fill: parent
                    visible: bubble.item.source !== "" && (box.state === "loaded" || box.state === "upload" || box.state === "failedSend")
                    source: bubble.item.source
                    decodeSize: bubble.item.decodeSize
                    backing: bubble.item.background
                    radiusTop: bubble.item.isForwarded ? 0 : bubble.radius
                    radiusBottom: bubble.hasCaption ? 0 : bubble.radius
                }
                Rectangle {
                    anchors.fill: parent
                    visible: !picture.visible
                    radius: bubble.radius
                    color: bubble.tint10
                }
                Loader {
                    anchors.fill: parent
                    active: picture.visible && picture.failed && box.state === "loaded"
                    sourceComponent: Component {
                        Item {
                            Rectangle {
                                anchors.fill: parent
                                radius: bubble.radius
                                color: "#E0E0E0"
                                Column {
                                    anchors.centerIn: parent
                                    GlyphIcon { anchors.horizontalCenter: parent.horizontalCenter; text: "\ue3ad"; size: bubble.grouped ? 26 : 48; tint: "#616161" }
                                    Text { text: "Image not found"; font.pixelSize: bubble.grouped ? 9 : 14; color: "#616161" }
                                }
                            }
                        }
                    }
                }

                // Upload, failed send: a scrim over the picture.
                Loader {
                    anchors.fill: parent
                    active: box.state === "upload" || box.state === "failedSend"
                    sourceComponent: Component {
                        Item {
                            Rectangle {
                                anchors.fill: parent
                                radius: bubble.radius
                                color: Qt.rgba(0, 0, 0, 0.6)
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
                                    width: bubble.grouped ? 32 : 50
                                    height: width
                                    ProgressRing { anchors.fill: parent; value: bubble.item.progress; stroke: bubble.grouped ? 2 : 3; track: "transparent" }
                                    GlyphIcon {
                                        anchors.centerIn: parent
                                        visible: bubble.item.canCancelUpload
                                        glyph: "close"; size: bubble.grouped ? 16 : 24; tint: "white"
                                    }
                                    MouseArea {
                                        anchors.fill: parent
                                        enabled: bubble.item.canCancelUpload
                                        Accessible.role: Accessible.Button
                                        Accessible.name: "Cancel upload"
                                        onClicked: bubble.item.cancelUpload()
                                    }
                                }
                                Text {
                                    textFormat: Text.PlainText
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    text: bubble.item.progressText
                                    font.pixelSize: bubble.grouped ? 10 : 14
                                    color: "white"
                                }
                            }
                        }
                    }
                }
                Loader {
                    anchors.fill: parent
                    active: box.state === "failedSend"
                    sourceComponent: Component {
                        Item {
                            Column {
                                anchors.centerIn: parent
                                spacing: 6
                                GlyphIcon { anchors.horizontalCenter: parent.horizontalCenter; glyph: "error"; size: bubble.grouped ? 22 : 48; tint: "white" }
                                Text {
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    visible: !bubble.grouped || bubble.item.boxHeight > 80
                                    text: "Failed to send"
                                    font.pixelSize: bubble.grouped ? 8 : 14
                                    color: "white"
                                }
                                Text {
                                    textFormat: Text.PlainText
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    visible: !bubble.grouped && bubble.item.failureReason !== ""
                                    width: Math.min(implicitWidth, bubble.item.boxWidth - 24)
                                    text: bubble.item.failureReason
                                    horizontalAlignment: Text.AlignHCenter
                                    wrapMode: Text.Wrap
                                    maximumLineCount: 3
                                    elide: Text.ElideRight
                                    font.pixelSize: 12
                                    color: "white"
                                    Accessible.name: text
                                }
                                Rectangle {
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    width: sendText.implicitWidth + 24
                                    height: sendText.implicitHeight + 10
                                    radius: height / 2
                                    color: "white"
                                    Text { id: sendText; anchors.centerIn: parent; text: "SEND"; font.bold: true; font.pixelSize: bubble.grouped ? 9 : 14; color: "black" }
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
                }

                // Download in progress.
                Loader {
                    anchors.fill: parent
                    active: box.state === "downloading"
                    sourceComponent: Component {
                        Item {
                            Column {
                                anchors.centerIn: parent
                                spacing: 4
                                Item {
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    width: bubble.grouped ? 36 : 60
                                    height: width
                                    ProgressRing { anchors.fill: parent; value: bubble.item.progress; stroke: bubble.grouped ? 2.5 : 4; tint: bubble.fg; track: Qt.rgba(bubble.fg.r, bubble.fg.g, bubble.fg.b, 0.2) }
                                    GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: bubble.grouped ? 18 : 28; tint: bubble.fg }
                                    MouseArea {
                                        anchors.fill: parent
                                        Accessible.role: Accessible.Button
                                        Accessible.name: "Cancel download"
                                        onClicked: bubble.item.cancelDownload()
                                    }
                                }
                                Text { textFormat: Text.PlainText; anchors.horizontalCenter: parent.horizontalCenter; text: bubble.item.progressText; font.bold: true; font.pixelSize: bubble.grouped ? 10 : 14; color: bubble.fg }
                                Text { anchors.horizontalCenter: parent.horizontalCenter; visible: !bubble.grouped; text: "Downloading..."; font.pixelSize: 12; color: bubble.fg }
                            }
                        }
                    }
                }

                // Not downloaded yet, or the download failed.
                Loader {
                    anchors.fill: parent
                    active: box.state === "manualDownload" || box.state === "failedDownload"
                    sourceComponent: Component {
                        Item {
                            Column {
                                anchors.centerIn: parent
                                width: parent.width - 16
                                spacing: 4
                                GlyphIcon {
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    text: box.state === "failedDownload" ? "\ue000" : "\ue3f4"
                                    size: bubble.grouped ? 22 : 48
                                    tint: Qt.rgba(bubble.fg.r, bubble.fg.g, bubble.fg.b, box.state === "failedDownload" ? 0.55 : 0.5)
                                }
                                Text {
                                    textFormat: Text.PlainText
                                    width: parent.width
                                    visible: box.state === "failedDownload" || bubble.item.mobileDataHint
                                    text: box.state === "failedDownload" ? bubble.item.failureTitle : "Wi‑Fi only — tap to use mobile data"
                                    horizontalAlignment: Text.AlignHCenter
                                    wrapMode: Text.Wrap
                                    maximumLineCount: 2
                                    elide: Text.ElideRight
                                    font.pixelSize: box.state === "failedDownload" ? (bubble.grouped ? 8 : 14) : (bubble.grouped ? 7 : 11)
                                    color: Qt.rgba(bubble.fg.r, bubble.fg.g, bubble.fg.b, box.state === "failedDownload" ? 0.75 : 0.65)
                                }
                                Button {
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    flat: true
                                    text: "Download"
                                    font.pixelSize: bubble.grouped ? 9 : 14
                                    Material.foreground: bubble.fg
                                    Accessible.name: "Download"
                                    onClicked: box.state === "failedDownload" ? bubble.item.retryDownload() : bubble.item.startDownload()
                                }
                            }
                        }
                    }
                }

                Loader {
                    anchors.fill: parent
                    active: box.state === "spinner"
                    sourceComponent: Component {
                        Item {
                            BusyIndicator {
                                anchors.centerIn: parent
                                running: visible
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
                                anchors.right: parent.right
                                anchors.margins: bubble.grouped ? 2 : 8
                                width: badgeText.implicitWidth + 8
                                height: badgeText.implicitHeight + 4
                                radius: 4
                                color: Qt.rgba(0, 0, 0, 0.72)
                                Text { id: badgeText; textFormat: Text.PlainText; anchors.centerIn: parent; text: bubble.item.sizeBadge; font.pixelSize: bubble.grouped ? 8 : 11; font.weight: Font.DemiBold; color: "white" }
                            }
                        }
                    }
                }

                GlyphIcon {
                    visible: bubble.item.isStarred && (bubble.grouped || !bubble.hasCaption)
                    anchors.top: parent.top
                    anchors.topMargin: bubble.grouped ? 4 : 6
                    x: bubble.item.isMe ? parent.width - width - (bubble.grouped ? 4 : 6) : (bubble.grouped ? 4 : 6)
                    glyph: "star"; size: 20; tint: "#FFD54F"
                }

                // The time over the picture when there is no caption.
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
                    active: !bubble.hasCaption && (bubble.item.showFooter || (bubble.grouped && bubble.item.isMe)) && !(bubble.grouped && box.state === "failedSend")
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
