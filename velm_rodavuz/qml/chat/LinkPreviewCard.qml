import QtQuick
import QtQuick.Controls.Material
import "../components"

// The preview of a text's first link under the bubble's body: while it loads a spinner and
// the host; when nothing is known the link icon and the host; else the page's picture strip,
// host, title and description. A tap anywhere opens the link.
Item {
    id: card
    property QtObject preview: null
    property color textColor: "black"
    property color mutedColor: Qt.rgba(textColor.r, textColor.g, textColor.b, 0.72)
    property color borderColor: Qt.rgba(textColor.r, textColor.g, textColor.b, 0.22)
    property color imageBackground: "transparent"
    readonly property string state_: !preview ? "none" : preview.loading ? "loading" : preview.failed ? "failed" : "loaded"

    objectName: "linkPreviewCard"
    visible: preview !== null
    implicitWidth: 260
    implicitHeight: visible ? body.implicitHeight + 16 : 0
    clip: true
    Accessible.role: Accessible.Link
    Accessible.name: preview ? preview.host : ""

    Rectangle {
        anchors.fill: parent
        radius: 10
        color: "transparent"
        border.width: 1
        border.color: card.borderColor
    }

    Column {
        id: body
        x: 8
        y: 8
        width: card.width - 16
        spacing: 4

        Row {
            visible: card.state_ === "loading"
            spacing: 8
            BusyIndicator {
                width: 18
                height: 18
                running: parent.visible
                Material.accent: card.mutedColor
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                textFormat: Text.PlainText
                width: body.width - 26
                text: card.preview ? card.preview.host : ""
                font.pixelSize: 13
                color: card.mutedColor
                elide: Text.ElideRight
                maximumLineCount: 1
                anchors.verticalCenter: parent.verticalCenter
            }
        }

        Row {
            visible: card.state_ === "failed"
            spacing: 8
            GlyphIcon {
                glyph: "link"
                size: 20
                tint: card.mutedColor
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                textFormat: Text.PlainText
                width: body.width - 28
                text: card.preview ? card.preview.host : ""
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: card.textColor
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                maximumLineCount: 2
                anchors.verticalCenter: parent.verticalCenter
            }
        }

        Column {
            visible: card.state_ === "loaded"
            width: body.width
            spacing: 4

            Rectangle {
                id: strip
                visible: card.preview !== null && card.preview.hasImage
                width: parent.width
                height: 120
                radius: 6
                color: card.imageBackground
                clip: true
                Image {
                    id: picture
                    anchors.fill: parent
                    source: card.preview ? card.preview.imageSource : ""
                    fillMode: Image.PreserveAspectCrop
                    asynchronous: true
                    sourceSize.width: 520
                    visible: status === Image.Ready
                }
                BusyIndicator {
                    anchors.centerIn: parent
                    width: 22
                    height: 22
                    running: card.preview !== null && card.preview.imageLoading
                    visible: running
                    Material.accent: card.mutedColor
                }
            }
            Text {
                textFormat: Text.PlainText
                width: parent.width
                text: card.preview ? card.preview.host : ""
                font.pixelSize: 11
                font.weight: Font.Medium
                color: card.mutedColor
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Text {
                textFormat: Text.PlainText
                width: parent.width
                text: card.preview ? card.preview.title : ""
                font.pixelSize: 14
                font.weight: Font.DemiBold
                lineHeight: 1.25
                color: card.textColor
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                maximumLineCount: 2
            }
            Text {
                textFormat: Text.PlainText
                visible: text.length > 0
                width: parent.width
                text: card.preview ? card.preview.description : ""
                font.pixelSize: 12
                lineHeight: 1.3
                color: card.mutedColor
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                maximumLineCount: 3
            }
        }
    }

    Clickable {
        anchors.fill: parent
        tapHandled: card.preview !== null
        accessibleName: "Open link preview"
        onTapped: card.preview.tap()
    }
}
