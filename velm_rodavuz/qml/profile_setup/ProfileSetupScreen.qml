import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Dialogs
import "../chat"
import "../components"

// The optional profile photo right after registration; "Next" without one is the skip.
Page {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null

    background: Rectangle { color: screen.colors ? screen.colors.background : "white" }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16

        RowLayout {
            spacing: 10
            VelmLogo {
                objectName: "setupLogo"
                size: 32
                dark: screen.colors ? screen.colors.dark : false
            }
            Label {
                text: "velm"
                font.bold: true
                font.pixelSize: 22
            }
        }
        Label {
            text: "Set up your profile"
            font.bold: true
            font.pixelSize: 28
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "Add a profile picture to help your contacts recognize you"
        }

        // The chosen photo cropped to the circle, or the camera placeholder (also when the
        // file can no longer be shown), inside a 2-pixel outline.
        AbstractButton {
            id: photoCircle
            objectName: "photoCircle"
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 160
            implicitHeight: 160
            Accessible.name: "Profile Picture"
            onClicked: screen.model.pickImage()
            readonly property bool showsPhoto: screen.model.hasImage && picture.ready
            contentItem: Item {
                CirclePicture {
                    id: picture
                    objectName: "photoPicture"
                    anchors.fill: parent
                    decodePx: 480
                    source: screen.model.hasImage ? "file://" + screen.model.imagePath : ""
                }
                ColumnLayout {
                    objectName: "photoPlaceholder"
                    anchors.centerIn: parent
                    visible: !photoCircle.showsPhoto
                    spacing: 4
                    GlyphIcon {
                        Layout.alignment: Qt.AlignHCenter
                        glyph: "camera"
                        size: 40
                        tint: screen.colors ? screen.colors.outline : "#808080"
                    }
                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: "Add photo"
                    }
                }
                // Over the photo, so it rings it too.
                Rectangle {
                    objectName: "photoOutline"
                    anchors.fill: parent
                    radius: width / 2
                    color: "transparent"
                    border.width: 2
                    border.color: screen.colors ? screen.colors.outline : "#808080"
                }
            }
        }

        Label {
            textFormat: Text.PlainText
            Layout.alignment: Qt.AlignHCenter
            text: screen.model.hint
            color: screen.model.hasImage ? (screen.colors ? screen.colors.primary : Material.accentColor) : Material.foreground
        }

        Item { Layout.fillHeight: true }

        PrimaryButton {
            Layout.fillWidth: true
            Layout.preferredHeight: 48
            colors: screen.colors
            enabled: !screen.model.saving
            text: screen.model.buttonText
            Accessible.name: "Next"
            onClicked: screen.model.next()
        }
    }

    // The photo circle's sheet.
    Drawer {
        id: sheet
        Material.theme: screen.Material.theme
        edge: Qt.BottomEdge
        width: screen.width
        height: choices.implicitHeight + 40
        visible: screen.model.pickerOpen
        onClosed: if (screen.model.pickerOpen) screen.model.closePicker()

        ColumnLayout {
            id: choices
            anchors.fill: parent
            anchors.margins: 20
            spacing: 4

            RowLayout {
                Layout.fillWidth: true
                Label {
                    Layout.fillWidth: true
                    text: "Profile Picture"
                    font.bold: true
                    font.pixelSize: 18
                }
                ToolButton {
                    contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: 22; tint: Material.foreground } }
                    Accessible.name: "Close"
                    onClicked: screen.model.closePicker()
                }
            }

            component Choice: ItemDelegate {
                id: choice
                property string title
                property string subtitle
                Layout.fillWidth: true
                Accessible.name: title
                contentItem: ColumnLayout {
                    spacing: 2
                    Label { textFormat: Text.PlainText; text: choice.title; font.pixelSize: 16; Layout.fillWidth: true }
                    Label { textFormat: Text.PlainText; text: choice.subtitle; opacity: 0.7; Layout.fillWidth: true }
                }
            }

            Choice {
                title: "Take Photo"
                subtitle: "Use camera to take a new photo"
                onClicked: screen.model.takePhoto()
            }
            Choice {
                title: "Choose from Gallery"
                subtitle: "Select from your photo library"
                onClicked: screen.model.chooseFromLibrary()
            }
            Choice {
                visible: screen.model.hasImage
                title: "Remove Photo"
                subtitle: "Remove current profile picture"
                onClicked: screen.model.removeImage()
            }

        }
    }

    // The gallery: the system's dialog for one picture, opened in the Pictures folder.
    FileDialog {
        id: gallery
        objectName: "galleryDialog"
        title: "Choose from Gallery"
        fileMode: FileDialog.OpenFile
        currentFolder: screen.model.galleryFolder
        nameFilters: ["Pictures (*.jpg *.jpeg *.png *.webp *.bmp *.gif)"]
        onAccepted: screen.model.galleryPicked(selectedFile)
        onRejected: screen.model.galleryCancelled()
    }
    Connections {
        target: screen.model
        function onChanged() {
            if (screen.model.galleryOpen && !gallery.visible) gallery.open()
        }
    }

    // "Take Photo": the camera page over the whole screen while it is open.
    SendPreviewHostView {
        anchors.fill: parent
        z: 10
        host: screen.model.camera
        colors: screen.colors
    }
}
