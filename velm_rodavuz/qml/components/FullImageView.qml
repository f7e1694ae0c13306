import QtQuick
import QtQuick.Controls.Material
import velm.widgets 1.0

// One image over the whole window on black: drag to pan, wheel or pinch to zoom,
// "Edit" (the image editor; an edited copy then stands in for the picture shown),
// "Forward" (when the opener gave the forward sheet), which sends the picture shown, "Share"
// (the picture onto the clipboard as a copied file) and
// "Save", which writes a copy into the downloads folder without replacing any file.
Rectangle {
    id: view
    color: "black"
    focus: visible
    Keys.onEscapePressed: MediaViewer.back()

    Rectangle {
        id: bar
        z: 2
        width: parent.width
        height: 56
        color: "black"
        ToolButton {
            id: backButton
            anchors.verticalCenter: parent.verticalCenter
            x: 4
            contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 22; tint: "white" } }
            Accessible.name: "Back"
            onClicked: MediaViewer.back()
        }
        Text {
            textFormat: Text.PlainText
            anchors.left: backButton.right
            anchors.leftMargin: 12
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            text: MediaViewer.caption
            color: "white"
            font.pixelSize: 16
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
        }
    }

    Flickable {
        id: flick
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        clip: true
        contentWidth: Math.max(width, picture.width * picture.scale)
        contentHeight: Math.max(height, picture.height * picture.scale)
        boundsBehavior: Flickable.StopAtBounds

        Image {
            id: picture
            objectName: "fullImage"
            width: flick.width
            height: flick.height
            anchors.centerIn: parent
            source: MediaViewer.imageSource
            fillMode: Image.PreserveAspectFit
            asynchronous: true
            autoTransform: true
            smooth: true
            transformOrigin: Item.Center
            onStatusChanged: if (status === Image.Error) MediaViewer.imageFailed("the file could not be decoded")
        }
        PinchArea {
            anchors.fill: parent
            pinch.target: picture
            pinch.minimumScale: 1
            pinch.maximumScale: 5
        }
        WheelHandler {
            target: picture
            property: "scale"
            acceptedDevices: PointerDevice.Mouse | PointerDevice.TouchPad
        }
    }
    Connections {
        target: MediaViewer
        function onChanged() { picture.scale = 1 }
    }

    Column {
        anchors.centerIn: parent
        visible: picture.status === Image.Error
        spacing: 16
        GlyphIcon { anchors.horizontalCenter: parent.horizontalCenter; text: "\ue3ad"; size: 64; tint: "white" }
        Text { text: "Image not found"; color: "white"; font.pixelSize: 18 }
    }

    Rectangle {
        id: actions
        anchors.bottom: parent.bottom
        width: parent.width
        height: actionRow.implicitHeight + 28
        gradient: Gradient {
            GradientStop { position: 0; color: "transparent" }
            GradientStop { position: 1; color: Qt.rgba(0, 0, 0, 0.87) }
        }
        Row {
            id: actionRow
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 12
            AbstractButton {
                id: editAction
                objectName: "viewerEdit"
                width: 72
                height: 56
                Accessible.name: "Edit"
                onClicked: MediaViewer.edit()
                background: Rectangle { radius: 8; color: editAction.pressed ? Qt.rgba(1, 1, 1, 0.15) : "transparent" }
                contentItem: Column {
                    spacing: 4
                    GlyphIcon { anchors.horizontalCenter: parent.horizontalCenter; glyph: "edit"; size: 26; tint: "white" }
                    Text { anchors.horizontalCenter: parent.horizontalCenter; text: "Edit"; font.pixelSize: 11; color: Qt.rgba(1, 1, 1, 0.7) }
                }
            }
            AbstractButton {
                id: shareAction
                objectName: "viewerShare"
                width: 72
                height: 56
                Accessible.name: "Share"
                onClicked: MediaViewer.share()
                background: Rectangle { radius: 8; color: shareAction.pressed ? Qt.rgba(1, 1, 1, 0.15) : "transparent" }
                contentItem: Column {
                    spacing: 4
                    GlyphIcon { anchors.horizontalCenter: parent.horizontalCenter; glyph: "share"; size: 26; tint: "white" }
                    Text { anchors.horizontalCenter: parent.horizontalCenter; text: "Share"; font.pixelSize: 11; color: Qt.rgba(1, 1, 1, 0.7) }
                }
            }
            AbstractButton {
                id: forwardAction
                objectName: "viewerForward"
                visible: MediaViewer.canForward
                width: 72
                height: 56
                Accessible.name: "Forward"
                onClicked: MediaViewer.forward()
                background: Rectangle { radius: 8; color: forwardAction.pressed ? Qt.rgba(1, 1, 1, 0.15) : "transparent" }
                contentItem: Column {
                    spacing: 4
                    GlyphIcon { anchors.horizontalCenter: parent.horizontalCenter; glyph: "forward"; size: 26; tint: "white" }
                    Text { anchors.horizontalCenter: parent.horizontalCenter; text: "Forward"; font.pixelSize: 11; color: Qt.rgba(1, 1, 1, 0.7) }
                }
            }
            AbstractButton {
                id: saveAction
                objectName: "viewerSave"
                width: 72
                height: 56
                Accessible.name: "Save"
                onClicked: MediaViewer.saveImage()
                background: Rectangle { radius: 8; color: saveAction.pressed ? Qt.rgba(1, 1, 1, 0.15) : "transparent" }
                contentItem: Column {
                    spacing: 4
                    GlyphIcon { anchors.horizontalCenter: parent.horizontalCenter; glyph: "download"; size: 26; tint: "white" }
                    Text { anchors.horizontalCenter: parent.horizontalCenter; text: "Save"; font.pixelSize: 11; color: Qt.rgba(1, 1, 1, 0.7) }
                }
            }
        }
    }

    Rectangle {
        anchors.fill: parent
        z: 3
        visible: MediaViewer.busy
        color: Qt.rgba(0, 0, 0, 0.5)
        MouseArea { anchors.fill: parent; enabled: parent.visible }
        Column {
            anchors.centerIn: parent
            spacing: 12
            BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; running: parent.visible; Material.accent: "white" }
            Text {
                textFormat: Text.PlainText
                anchors.horizontalCenter: parent.horizontalCenter
                text: MediaViewer.busyText
                color: "white"
            }
            Button {
                objectName: "cancelSave"
                anchors.horizontalCenter: parent.horizontalCenter
                flat: true
                text: "Cancel"
                Material.foreground: "white"
                onClicked: MediaViewer.cancelSave()
            }
        }
    }
}
