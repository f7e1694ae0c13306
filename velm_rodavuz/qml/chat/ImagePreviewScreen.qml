import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// One picture before it is sent: zoomable, with its caption, view once and the HD pill.
Rectangle {
    id: screen
    required property QtObject page
    property QtObject colors: null
    color: "black"
    Keys.onEscapePressed: page.back()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        SendPreviewHeader { Layout.fillWidth: true; page: screen.page; hdShown: true }
        Flickable {
            id: zoom
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: width * picture.scale
            contentHeight: height * picture.scale
            Image {
                id: picture
                width: zoom.width
                height: zoom.height
                transformOrigin: Item.TopLeft
                source: screen.page.imageUrl
                fillMode: Image.PreserveAspectFit
                asynchronous: true
                sourceSize.width: Math.max(512, Math.ceil(zoom.width * Screen.devicePixelRatio * 2 / 512) * 512)
                Accessible.role: Accessible.Graphic
                Accessible.name: "Image to send"
            }
            WheelHandler {
                onWheel: (event) => picture.scale = Math.max(0.5, Math.min(4.0, picture.scale * (event.angleDelta.y > 0 ? 1.1 : 1 / 1.1)))
            }
            BusyIndicator { anchors.centerIn: parent; running: picture.status === Image.Loading; visible: running }
            Column {
                anchors.centerIn: parent
                visible: picture.status === Image.Error
                spacing: 8
                GlyphIcon { anchors.horizontalCenter: parent.horizontalCenter; glyph: "broken_image"; size: 48; tint: "white" }
                Label { text: "Image not found"; color: "white" }
            }
        }
        SendPreviewBar { Layout.fillWidth: true; page: screen.page; colors: screen.colors }
    }
}
