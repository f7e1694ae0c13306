import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import velm.widgets 1.0

// The in-app camera on black: "Opening camera..." while the cameras are listed, then the
// camera's controls, or, with no camera to open, the fallback through the system picker
// with the gallery at the bottom right.
Rectangle {
    id: screen
    required property QtObject page
    property QtObject colors: null
    readonly property color primary: colors ? colors.primary : "#6750A4"
    color: "black"
    Keys.onEscapePressed: page.back()

    ToolButton {
        id: backButton
        z: 2
        x: 4
        y: 4
        contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 22; tint: "white" } }
        Accessible.name: "Back"
        onClicked: screen.page.back()
    }

    Column {
        anchors.centerIn: parent
        visible: !screen.page.ready
        spacing: 16
        BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; running: parent.visible; Material.accent: "white" }
        Label { text: "Opening camera..."; color: "white" }
    }

    // No camera to open: the system's own picker, and the gallery.
    Item {
        id: fallback
        objectName: "cameraFallback"
        anchors.fill: parent
        visible: screen.page.ready && screen.page.mode === "fallback"
        ColumnLayout {
            anchors.centerIn: parent
            width: Math.min(parent.width - 48, 360)
            spacing: 14
            GlyphIcon { Layout.alignment: Qt.AlignHCenter; glyph: "camera"; size: 72; tint: Qt.rgba(1, 1, 1, 0.8) }
            Label {
                Layout.fillWidth: true
                text: "Built-in camera preview is not available on this device."
                color: "white"
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
            }
            Button {
                objectName: "takePhotoButton"
                Layout.fillWidth: true
                enabled: !screen.page.fallbackBusy
                highlighted: true
                Material.accent: screen.primary
                icon.width: 0
                contentItem: Row {
                    spacing: 8
                    anchors.centerIn: parent
                    GlyphIcon { anchors.verticalCenter: parent.verticalCenter; glyph: "camera"; size: 20; tint: "white" }
                    Label { anchors.verticalCenter: parent.verticalCenter; text: "Take photo"; color: "white"; font.weight: Font.DemiBold }
                }
                Accessible.name: "Take photo"
                onClicked: screen.page.takePhotoWithSystemPicker()
            }
            Button {
                objectName: "recordVideoButton"
                Layout.fillWidth: true
                enabled: !screen.page.fallbackBusy
                flat: true
                background: Rectangle { radius: 4; color: "transparent"; border.color: Qt.rgba(1, 1, 1, 0.6); border.width: 1 }
                contentItem: Row {
                    spacing: 8
                    anchors.centerIn: parent
                    GlyphIcon { anchors.verticalCenter: parent.verticalCenter; glyph: "videocam"; size: 20; tint: "white" }
                    Label { anchors.verticalCenter: parent.verticalCenter; text: "Record video"; color: "white"; font.weight: Font.DemiBold }
                }
                Accessible.name: "Record video"
                onClicked: screen.page.recordVideoWithSystemPicker()
            }
            BusyIndicator {
                Layout.alignment: Qt.AlignHCenter
                visible: screen.page.fallbackBusy
                running: visible
                implicitWidth: 28
                implicitHeight: 28
                Material.accent: "white"
            }
        }
        RoundButton {
            objectName: "galleryButton"
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.rightMargin: 16
            anchors.bottomMargin: 56
            enabled: !screen.page.fallbackBusy
            flat: true
            contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "photo_library"; size: 28; tint: "white" } }
            Accessible.name: "Gallery"
            onClicked: screen.page.openGallery()
        }
    }

    // A listed camera: its picture and the control row (switch, shutter, gallery).
    Item {
        anchors.fill: parent
        visible: screen.page.ready && screen.page.mode === ""
        CameraPicture {
            anchors.fill: parent
            camera: screen.page.liveCamera
            Accessible.role: Accessible.Graphic
            Accessible.name: screen.page.cameraName
        }
        RowLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 56
            RoundButton {
                Layout.alignment: Qt.AlignHCenter
                enabled: screen.page.switchEnabled
                opacity: enabled ? 1 : 0.4
                flat: true
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "cameraswitch"; size: 28; tint: "white" } }
                Accessible.name: "Switch camera"
                onClicked: screen.page.switchCamera()
            }
            Rectangle {
                id: shutter
                Layout.alignment: Qt.AlignHCenter
                width: 72; height: 72; radius: 36
                color: "transparent"
                border.color: "white"
                border.width: 4
                opacity: screen.page.busy ? 0.5 : 1
                Rectangle { anchors.centerIn: parent; width: 56; height: 56; radius: 28; color: "white" }
                Clickable { anchors.fill: parent; tapHandled: !screen.page.busy; accessibleName: "Take photo"; onTapped: screen.page.shutterTapped() }
            }
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                width: 56; height: 56; radius: 12
                color: Qt.rgba(1, 1, 1, 0.12)
                GlyphIcon { anchors.centerIn: parent; glyph: "photo_library"; size: 26; tint: "white" }
                Clickable { anchors.fill: parent; tapHandled: true; accessibleName: "Gallery"; onTapped: screen.page.openGallery() }
            }
        }
    }
}
