import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// One avatar on a black page of its own, fitted in a square and zoomable between half and
// four times; a picture that cannot be fetched or loaded shows a broken-image mark.
Page {
    id: page
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    implicitWidth: 420
    implicitHeight: 640

    background: Rectangle { color: "black" }

    header: ToolBar {
        contentHeight: 48
        background: Rectangle { color: "black" }
        RowLayout {
            anchors.fill: parent
            ToolButton {
                visible: page.pages !== null
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 22; tint: "white" } }
                Accessible.name: "Back"
                onClicked: page.pages.pop()
            }
            Label {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                Layout.leftMargin: page.pages !== null ? 0 : 16
                text: page.model.title
                color: "white"
                font.pixelSize: 16
                elide: Text.ElideRight
            }
        }
    }

    Flickable {
        id: viewer
        objectName: "avatarViewer"
        anchors.fill: parent
        readonly property real side: Math.min(width, height)
        contentWidth: Math.max(width, frame.width * frame.scale)
        contentHeight: Math.max(height, frame.height * frame.scale)
        clip: true

        Item {
            id: frame
            objectName: "avatarFrame"
            width: viewer.side
            height: viewer.side
            x: (viewer.contentWidth - width) / 2
            y: (viewer.contentHeight - height) / 2
            transformOrigin: Item.Center
            onScaleChanged: if (scale < 0.5 || scale > 4.0) scale = Math.max(0.5, Math.min(4.0, scale))

            Image {
                id: picture
                objectName: "avatarImage"
                anchors.fill: parent
                visible: page.model.imageUrl.toString() !== "" && status !== Image.Error
                source: page.model.imageUrl
                fillMode: Image.PreserveAspectFit
                asynchronous: true
            }
            GlyphIcon {
                objectName: "avatarBroken"
                anchors.centerIn: parent
                visible: picture.status === Image.Error || page.model.failed
                glyph: "broken_image"
                size: 64
                tint: Qt.rgba(1, 1, 1, 0.54)
            }
            ColorfulAvatar {
                anchors.centerIn: parent
                visible: page.model.imageUrl.toString() === "" && !page.model.failed && page.model.placeholderInitial !== ""
                radiusPx: viewer.side / 2
                initials: page.model.placeholderInitial
            }
        }

        PinchHandler {
            target: frame
            minimumScale: 0.5
            maximumScale: 4.0
            xAxis.enabled: false
            yAxis.enabled: false
        }
        WheelHandler {
            target: frame
            property: "scale"
            targetScaleMultiplier: 1.1
            rotationScale: 1.0
            acceptedModifiers: Qt.NoModifier
        }
    }
}
