import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import velm.widgets 1.0
import "../components"

// The in-app camera on black: "Opening camera..." while the cameras are listed, then the
// camera's picture and controls ("REC" and the time while a video records, "Preparing
// video..." after it), or, with no camera to open, the fallback through the system picker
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
            // Pressed and released, not tapped: a press held 500 ms records until it ends.
            Item {
                id: shutter
                objectName: "cameraShutter"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 92
                Layout.preferredHeight: 92
                readonly property bool recording: screen.page.recording
                Rectangle {
                    anchors.centerIn: parent
                    width: shutter.recording ? 92 : 72
                    height: width
                    radius: width / 2
                    color: shutter.recording ? Qt.rgba(1, 0.09, 0.27, 0.35) : "transparent"
                    border.color: shutter.recording ? "#FF1744" : "white"
                    border.width: 4
                    opacity: screen.page.busy && !shutter.recording ? 0.5 : 1
                    Behavior on width { NumberAnimation { duration: 180; easing.type: Easing.OutCubic } }
                    Behavior on color { ColorAnimation { duration: 180 } }
                    Rectangle {
                        anchors.centerIn: parent
                        visible: !shutter.recording
                        width: 56; height: 56; radius: 28
                        color: "white"
                    }
                    // The stop sign.
                    Rectangle {
                        anchors.centerIn: parent
                        visible: shutter.recording
                        width: 30; height: 30; radius: 6
                        color: "#FF1744"
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    Accessible.role: Accessible.Button
                    Accessible.name: shutter.recording ? "Stop recording" : "Take photo"
                    onPressed: screen.page.shutterPressed(0)
                    onReleased: screen.page.shutterReleased(0)
                    onCanceled: screen.page.shutterReleased(0)
                }
            }
            // The library's newest picture, a spinner while it loads, else the gallery icon.
            Rectangle {
                objectName: "cameraGalleryButton"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 56
                Layout.preferredHeight: 56
                radius: 12
                clip: true
                color: Qt.rgba(1, 1, 1, 0.12)
                readonly property bool hasThumbnail: screen.page.recentThumbnail !== ""
                Image {
                    objectName: "cameraGalleryThumbnail"
                    anchors.fill: parent
                    visible: parent.hasThumbnail
                    source: screen.page.recentThumbnail
                    fillMode: Image.PreserveAspectCrop
                    asynchronous: true
                }
                Rectangle {
                    anchors.fill: parent
                    radius: parent.radius
                    color: "transparent"
                    border.color: Qt.rgba(1, 1, 1, 0.6)
                    border.width: parent.hasThumbnail ? 2 : 0
                }
                BusyIndicator {
                    anchors.centerIn: parent
                    width: 24; height: 24
                    visible: !parent.hasThumbnail && screen.page.thumbnailLoading
                    running: visible
                    Material.accent: "white"
                }
                GlyphIcon {
                    anchors.centerIn: parent
                    visible: !parent.hasThumbnail && !screen.page.thumbnailLoading
                    glyph: "photo_library"; size: 26; tint: "white"
                }
                Clickable { anchors.fill: parent; tapHandled: true; accessibleName: "Gallery"; onTapped: screen.page.openGallery() }
            }
        }

        // The start effects: a red flash over everything and a shake of the chip.
        property real startEffect: 1
        NumberAnimation on startEffect { id: startEffects; running: false; from: 0; to: 1; duration: 560 }
        Connections {
            target: screen.page
            function onRecordingStartEffects() { startEffects.restart() }
        }
        Rectangle {
            anchors.fill: parent
            color: "#FF1744"
            readonly property real flash: screen.page.recordingFlashOpacity(parent.startEffect)
            visible: flash > 0
            opacity: flash
        }

        // "REC" and the time while recording.
        Rectangle {
            objectName: "recordingChip"
            visible: screen.page.recording
            anchors.top: parent.top
            anchors.topMargin: 8
            x: (parent.width - width) / 2 + screen.page.recordingShakeOffset(parent.startEffect)
            width: chipRow.implicitWidth + 28
            height: 34
            radius: 17
            color: Qt.rgba(0, 0, 0, 0.72)
            border.color: "#FF1744"
            border.width: 1.5
            Rectangle {
                z: -1
                anchors.centerIn: parent
                width: parent.width + 10
                height: parent.height + 10
                radius: height / 2
                color: Qt.rgba(1, 0.09, 0.27, 0.22)
            }
            Row {
                id: chipRow
                anchors.centerIn: parent
                spacing: 8
                Rectangle { anchors.verticalCenter: parent.verticalCenter; width: 10; height: 10; radius: 5; color: "#FF1744" }
                Label { anchors.verticalCenter: parent.verticalCenter; text: "REC"; color: "white"; font.weight: Font.Bold; font.pixelSize: 14 }
                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    textFormat: Text.PlainText
                    text: screen.page.elapsedText
                    color: "white"
                    font.pixelSize: 14
                }
            }
        }
    }

    // The recorded video being prepared.
    Rectangle {
        anchors.fill: parent
        z: 3
        visible: screen.page.preparing
        color: Qt.rgba(0, 0, 0, 0.6)
        MouseArea { anchors.fill: parent }
        Column {
            anchors.centerIn: parent
            spacing: 14
            ProgressBar { anchors.horizontalCenter: parent.horizontalCenter; width: 140; indeterminate: true; Material.accent: "white" }
            Label { anchors.horizontalCenter: parent.horizontalCenter; text: "Preparing video..."; color: "white" }
        }
    }
}
