import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// "Edit Profile": the picture, changed on "Save" or removed at once, and the username
// shown read-only in both fields.
Page {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    readonly property bool dark: colors ? colors.dark : false
    readonly property color primary: colors ? colors.primary : Material.accentColor
    readonly property color primaryText: colors ? colors.onPrimary : "white"
    readonly property color surface: colors ? colors.surface : "white"
    readonly property color fieldColor: colors ? colors.surfaceContainer : "#F3F3F3"
    readonly property color muted: colors ? colors.outline : "#757575"
    readonly property color errorColor: colors ? colors.error : "#B3261E"
    readonly property color textColor: colors ? colors.onSurface : "#1C1B1F"
    implicitWidth: 400
    implicitHeight: 640

    background: Rectangle { color: screen.colors ? screen.colors.background : "white" }

    header: ToolBar {
        contentHeight: 48
        background: Rectangle { color: screen.colors ? screen.colors.surface : "#F6F6F6" }
        RowLayout {
            anchors.fill: parent
            ToolButton {
                visible: screen.pages !== null
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 22; tint: Material.foreground } }
                Accessible.name: "Back"
                onClicked: screen.model.goBack()
            }
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: screen.pages !== null ? 0 : 16
                text: "Edit Profile"
                font.bold: true
                font.pixelSize: 20
            }
            AbstractButton {
                objectName: "saveButton"
                visible: screen.model.hasChanges
                enabled: !screen.model.loading
                Layout.rightMargin: 12
                implicitWidth: 72
                implicitHeight: 36
                Accessible.name: "Save"
                onClicked: screen.model.save()
                background: Rectangle { radius: 8; color: screen.primary }
                contentItem: Item {
                    Label {
                        anchors.centerIn: parent
                        visible: !screen.model.loading
                        text: "Save"
                        font.bold: true
                        color: screen.primaryText
                    }
                    BusyIndicator {
                        anchors.centerIn: parent
                        width: 20
                        height: 20
                        running: screen.model.loading
                        visible: running
                        Material.accent: "white"
                    }
                }
            }
        }
    }

    Flickable {
        anchors.fill: parent
        contentHeight: content.implicitHeight + 32
        clip: true

        ColumnLayout {
            id: content
            x: 16
            y: 16
            width: Math.min(parent.width - 32, 560)
            spacing: 0

            AbstractButton {
                objectName: "profilePicture"
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 120
                implicitHeight: 120
                Accessible.name: "Profile Picture"
                onClicked: screen.model.pickImage()

                Rectangle {
                    anchors.fill: parent
                    radius: 60
                    visible: screen.model.pickedImage.length > 0 || !screen.model.hasUser
                    color: Qt.rgba(screen.primary.r, screen.primary.g, screen.primary.b, 0.1)
                }
                CirclePicture {
                    anchors.fill: parent
                    visible: screen.model.pickedImage.length > 0
                    localFile: true
                    decodePx: 360
                    source: visible ? "file://" + screen.model.pickedImage : ""
                }
                VelmLogo {
                    anchors.centerIn: parent
                    visible: !screen.model.hasUser
                    size: 88
                    dark: screen.dark
                }
                UserAvatar {
                    objectName: "profileEditAvatar"
                    visible: screen.model.hasUser && screen.model.pickedImage.length === 0
                    avatarState: screen.model.avatar
                    radiusPx: 60
                    initials: screen.model.initial
                    background: screen.model.avatarBackground
                    foreground: screen.model.avatarForeground
                }
                Rectangle {
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    width: 38
                    height: 38
                    radius: 19
                    color: screen.primary
                    border.width: 3
                    border.color: screen.surface
                    GlyphIcon { anchors.centerIn: parent; z: 1; glyph: "camera"; size: 20; tint: screen.primaryText }
                }
            }

            Item { implicitHeight: 32 }
            ReadOnlyField { label: "Display Name"; glyph: "person"; objectName: "displayNameField" }
            Item { implicitHeight: 16 }
            ReadOnlyField { label: "Username"; glyph: "alternate_email"; objectName: "usernameField" }
            Item { implicitHeight: 32 }
        }
    }

    // Both fields show the username; neither can be changed.
    component ReadOnlyField: Rectangle {
        id: field
        property string label
        property string glyph
        Layout.fillWidth: true
        implicitHeight: 60
        radius: 12
        color: screen.fieldColor
        border.width: 1
        border.color: screen.muted
        Accessible.role: Accessible.EditableText
        Accessible.name: label
        Accessible.description: screen.model.username
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            spacing: 12
            GlyphIcon { glyph: field.glyph; size: 22; tint: screen.muted }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Label { textFormat: Text.PlainText; text: field.label; font.pixelSize: 12; color: screen.muted }
                Label { textFormat: Text.PlainText; text: screen.model.username; font.pixelSize: 16; color: screen.textColor; elide: Text.ElideRight; Layout.fillWidth: true }
            }
            GlyphIcon { glyph: "lock"; size: 18; tint: screen.muted }
        }
    }

    // The picture's sheet: its choices, then the photos of the library.
    Drawer {
        id: sheet
        Material.theme: screen.Material.theme
        edge: Qt.BottomEdge
        width: screen.width
        height: Math.min(screen.height * 0.8, choices.implicitHeight + 40)
        visible: screen.model.pickerOpen
        onClosed: if (screen.model.pickerOpen) screen.model.closePicker()
        background: Rectangle { color: screen.surface }

        ColumnLayout {
            id: choices
            anchors.fill: parent
            anchors.margins: 20
            spacing: 4

            component Choice: ItemDelegate {
                id: choice
                property string title
                property string glyph
                property color tint: screen.textColor
                Layout.fillWidth: true
                Accessible.name: title
                contentItem: RowLayout {
                    spacing: 16
                    GlyphIcon { glyph: choice.glyph; size: 22; tint: choice.tint }
                    Label { textFormat: Text.PlainText; text: choice.title; color: choice.tint; font.pixelSize: 16; Layout.fillWidth: true }
                }
            }

            Choice {
                visible: !screen.model.libraryOpen
                title: "Camera"
                glyph: "camera"
                onClicked: screen.model.takePhoto()
            }
            Choice {
                visible: !screen.model.libraryOpen
                title: "Gallery"
                glyph: "photo_library"
                onClicked: screen.model.chooseFromLibrary()
            }
            Choice {
                visible: !screen.model.libraryOpen && screen.model.canRemove
                title: "Remove Photo"
                glyph: "delete"
                tint: "#E53935"
                onClicked: screen.model.removePhoto()
            }

            Label {
                visible: screen.model.libraryOpen && screen.model.libraryPhotos.length === 0
                color: screen.textColor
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
