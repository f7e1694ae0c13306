import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// "Edit group": the group's picture and its name, stored on "Save".
Page {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    readonly property color primary: colors ? colors.primary : Material.accentColor
    readonly property color primaryText: colors ? colors.onPrimary : "white"
    readonly property color primaryContainer: Qt.rgba(primary.r, primary.g, primary.b, 0.15)
    readonly property color surface: colors ? colors.surface : "white"
    readonly property color fieldColor: colors ? colors.surfaceContainer : "#F3F3F3"
    readonly property color muted: colors ? colors.outline : "#757575"
    readonly property color textColor: colors ? colors.onSurface : "#1C1B1F"
    implicitWidth: 480
    implicitHeight: 640

    background: Rectangle { color: screen.colors ? screen.colors.background : "white" }

    header: ToolBar {
        background: Rectangle { color: screen.surface }
        RowLayout {
            anchors.fill: parent
            ToolButton {
                visible: screen.pages !== null
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 22; tint: Material.foreground } }
                Accessible.name: "Back"
                onClicked: screen.pages.pop()
            }
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: screen.pages !== null ? 0 : 16
                text: "Edit group"
                font.bold: true
                font.pixelSize: 20
            }
            ToolButton {
                objectName: "saveButton"
                enabled: screen.model.canSave
                Layout.rightMargin: 8
                Accessible.name: "Save"
                onClicked: screen.model.save()
                contentItem: Label {
                    text: "Save"
                    font.bold: true
                    color: screen.model.canSave ? screen.primary
                                                : Qt.rgba(screen.textColor.r, screen.textColor.g, screen.textColor.b, 0.38)
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
            }
        }
    }

    Flickable {
        anchors.fill: parent
        contentHeight: content.implicitHeight + 48
        clip: true
        interactive: !screen.model.saving

        ColumnLayout {
            id: content
            x: 24
            y: 24
            width: Math.min(parent.width - 48, 560)
            enabled: !screen.model.saving
            spacing: 0

            AbstractButton {
                objectName: "groupPicture"
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 112
                implicitHeight: 112
                Accessible.name: "Group picture"
                onClicked: screen.model.pickImage()

                CirclePicture {
                    anchors.fill: parent
                    visible: screen.model.pickedImage.length > 0
                    localFile: true
                    decodePx: 336
                    source: visible ? "file://" + screen.model.pickedImage : ""
                }
                GroupAvatar {
                    visible: screen.model.pickedImage.length === 0 && screen.model.hasAvatar
                    avatarState: screen.model.avatar
                    radiusPx: 56
                    colors: screen.colors
                }
                Rectangle {
                    anchors.fill: parent
                    radius: 56
                    visible: screen.model.pickedImage.length === 0 && !screen.model.hasAvatar
                    color: screen.primaryContainer
                    GlyphIcon { anchors.centerIn: parent; glyph: "group"; size: 52; tint: screen.primary }
                }
                AbstractButton {
                    objectName: "cameraButton"
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    width: 36
                    height: 36
                    Accessible.name: "Change group picture"
                    onClicked: screen.model.pickImage()
                    background: Rectangle { radius: 18; color: screen.primary; border.width: 3; border.color: screen.surface }
                    contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "camera"; size: 18; tint: screen.primaryText } }
                }
            }

            Label {
                Layout.topMargin: 32
                text: "Group name"
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: screen.textColor
            }
            TextField {
                id: nameField
                objectName: "groupNameField"
                Layout.fillWidth: true
                Layout.topMargin: 8
                leftPadding: 12
                placeholderText: "Group name"
                text: screen.model.name
                inputMethodHints: Qt.ImhNoPredictiveText
                onTextEdited: {
                    screen.model.name = text
                    if (text !== screen.model.name) text = screen.model.name
                }
                Accessible.name: "Group name"
                background: Rectangle {
                    radius: 12
                    color: screen.fieldColor
                    border.width: nameField.activeFocus ? 2 : 1
                    border.color: nameField.activeFocus ? screen.primary : screen.muted
                }
            }
            Label {
                textFormat: Text.PlainText
                objectName: "nameCounter"
                Layout.alignment: Qt.AlignRight
                Layout.topMargin: 4
                text: screen.model.counterText
                font.pixelSize: 12
                color: screen.muted
            }
            ProgressBar {
                Layout.fillWidth: true
                Layout.topMargin: 16
                visible: screen.model.saving
                indeterminate: true
            }
        }
    }

    // The photos of the library; a pick replaces an earlier one.
    Popup {
        id: library
        objectName: "photoLibrary"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        Overlay.modal: ModalVeil {}
        width: Math.min(520, parent ? parent.width - 48 : 520)
        height: Math.min(480, parent ? parent.height - 48 : 480)
        visible: screen.model.libraryOpen
        onClosed: if (screen.model.libraryOpen) screen.model.closePicker()
        background: Rectangle { radius: 16; color: screen.surface }

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 12
            Label { text: "Choose a photo"; font.bold: true; font.pixelSize: 18; color: screen.textColor }
            Label {
                visible: screen.model.libraryPhotos.length === 0
                text: "No photos in your Pictures folder"
                color: screen.muted
            }
            GridView {
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                cellWidth: 120
                cellHeight: 120
                model: screen.model.libraryPhotos
                delegate: AbstractButton {
                    id: photo
                    required property string modelData
                    width: 112
                    height: 112
                    Accessible.name: "Photo"
                    onClicked: screen.model.choosePhoto(modelData)
                    contentItem: Image {
                        source: "file://" + photo.modelData
                        sourceSize.width: 224
                        sourceSize.height: 224
                        fillMode: Image.PreserveAspectCrop
                        asynchronous: true
                    }
                }
            }
            Button {
                Layout.alignment: Qt.AlignRight
                text: "Cancel"
                flat: true
                Accessible.name: "Cancel"
                onClicked: screen.model.closePicker()
            }
        }
    }
}
