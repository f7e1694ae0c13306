import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// One video before it is sent: its still, a line on its size (both sizes after a
// compression), with its caption and view once.
Rectangle {
    id: screen
    required property QtObject page
    property QtObject colors: null
    color: "black"
    Keys.onEscapePressed: page.back()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        SendPreviewHeader { Layout.fillWidth: true; page: screen.page }
        Item {
            id: area
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 12
            readonly property bool hasStill: !screen.page.loading && screen.page.thumbnailUrl !== "" && still.status !== Image.Error
            Rectangle {
                anchors.centerIn: parent
                width: area.width
                height: Math.min(area.height, 200)
                radius: 12
                color: "#1E1E1E"
                visible: !area.hasStill
                Column {
                    anchors.centerIn: parent
                    spacing: 10
                    BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; visible: screen.page.loading; running: visible; Material.accent: "white" }
                    Label { visible: screen.page.loading; text: "Loading preview..."; color: "white" }
                    GlyphIcon { anchors.horizontalCenter: parent.horizontalCenter; visible: !screen.page.loading; glyph: "videocam"; size: 56; tint: "white" }
                }
            }
            Image {
                id: still
                anchors.fill: parent
                visible: area.hasStill
                source: screen.page.loading ? "" : screen.page.thumbnailUrl
                fillMode: Image.PreserveAspectFit
                asynchronous: true
                sourceSize.width: Math.max(256, Math.min(1200, Math.round(Math.min(area.width, area.height) * Screen.devicePixelRatio)))
                Accessible.role: Accessible.Graphic
                Accessible.name: "Video to send"
            }
            GlyphIcon { anchors.centerIn: parent; visible: area.hasStill; glyph: "play_circle"; size: 64; tint: Qt.rgba(1, 1, 1, 0.85) }
        }
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 8
            visible: !screen.page.loading
            radius: 8
            implicitWidth: sizeLine.implicitWidth + 20
            implicitHeight: sizeLine.implicitHeight + 10
            color: Qt.rgba(1, 1, 1, 0.12)
            Label { id: sizeLine; anchors.centerIn: parent; textFormat: Text.PlainText; text: screen.page.sizeText; color: "white" }
        }
        SendPreviewBar { Layout.fillWidth: true; page: screen.page; colors: screen.colors }
    }
}
