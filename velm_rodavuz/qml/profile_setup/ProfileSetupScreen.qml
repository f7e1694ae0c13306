import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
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

        Label {
            text: "velm"
            font.bold: true
            font.pixelSize: 22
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

        AbstractButton {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 160
            implicitHeight: 160
            Accessible.name: "Profile Picture"
            onClicked: screen.model.pickImage()
            background: Rectangle {
                radius: 80
                color: "transparent"
                border.width: 2
                border.color: Material.accentColor
            }
            contentItem: Item {
                Image {
                    anchors.fill: parent
                    anchors.margins: 4
                    visible: screen.model.hasImage
                    source: screen.model.hasImage ? "file://" + screen.model.imagePath : ""
                    fillMode: Image.PreserveAspectCrop
                }
                Label {
                    anchors.centerIn: parent
                    visible: !screen.model.hasImage
                    text: "Add photo"
                }
            }
        }

        Label {
            textFormat: Text.PlainText
            Layout.alignment: Qt.AlignHCenter
            text: screen.model.hint
            color: screen.model.hasImage ? Material.accentColor : Material.foreground
        }
        Button {
            Layout.alignment: Qt.AlignHCenter
            visible: screen.model.hasImage
            flat: true
            text: "Remove Photo"
            Accessible.name: "Remove Photo"
            onClicked: screen.model.removeImage()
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

    // The photo circle's sheet: its choices, then the photos of the library.
    Drawer {
        id: sheet
        Material.theme: screen.Material.theme
        edge: Qt.BottomEdge
        width: screen.width
        height: Math.min(screen.height * 0.8, choices.implicitHeight + 40)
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
                visible: !screen.model.libraryOpen
                title: "Take Photo"
                subtitle: "Use camera to take a new photo"
                onClicked: screen.model.takePhoto()
            }
            Choice {
                visible: !screen.model.libraryOpen
                title: "Choose from Gallery"
                subtitle: "Select from your photo library"
                onClicked: screen.model.chooseFromLibrary()
            }
            Choice {
                visible: !screen.model.libraryOpen && screen.model.hasImage
                title: "Remove Photo"
                subtitle: "Remove current profile picture"
                onClicked: screen.model.removeImage()
            }

            Label {
                visible: screen.model.libraryOpen && screen.model.libraryPhotos.length === 0
                text: "No photos in your Pictures folder"
                opacity: 0.7
            }
            GridView {
                visible: screen.model.libraryOpen
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(3, Math.ceil(count / Math.max(1, Math.floor(width / 104)))) * 104
                cellWidth: 104
                cellHeight: 104
                clip: true
                model: screen.model.libraryOpen ? screen.model.libraryPhotos : []
                delegate: AbstractButton {
                    id: photo
                    required property string modelData
                    width: 96
                    height: 96
                    Accessible.name: modelData.split("/").pop()
                    onClicked: screen.model.choosePhoto(photo.modelData)
                    contentItem: Image {
                        source: "file://" + photo.modelData
                        sourceSize: Qt.size(192, 192)
                        fillMode: Image.PreserveAspectCrop
                        asynchronous: true
                    }
                }
            }
        }
    }
}
