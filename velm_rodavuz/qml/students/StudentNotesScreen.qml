import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"
import "../chat"

// "Notes for <name>": one child's notes, newest first, with their attachments; a picture
// opens in the preview below, any other file is saved to Downloads and opened.
Page {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    readonly property color muted: colors ? colors.outline : "#757575"
    readonly property color errorColor: colors ? colors.error : "#D32F2F"
    implicitWidth: 400
    implicitHeight: 640

    background: Rectangle { color: screen.colors ? screen.colors.background : "white" }

    header: ToolBar {
        contentHeight: 56
        background: Rectangle { color: screen.colors ? screen.colors.surface : "#F6F6F6" }
        RowLayout {
            anchors.fill: parent
            ToolButton {
                visible: screen.pages !== null
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 22; tint: Material.foreground } }
                Accessible.name: "Back"
                onClicked: screen.pages.pop()
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.leftMargin: screen.pages !== null ? 0 : 16
                spacing: 0
                Label { textFormat: Text.PlainText; Layout.fillWidth: true; text: screen.model.title; font.bold: true; font.pixelSize: 18; elide: Text.ElideRight }
                Label {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    visible: screen.model.groupName.length > 0
                    text: screen.model.groupName
                    font.pixelSize: 12
                    color: screen.muted
                    elide: Text.ElideRight
                }
            }
            ToolButton {
                objectName: "notesRefresh"
                enabled: !screen.model.refreshing
                Accessible.name: "Refresh"
                contentItem: Item {
                    BusyIndicator { anchors.centerIn: parent; visible: screen.model.refreshing; running: visible; implicitWidth: 20; implicitHeight: 20 }
                    GlyphIcon { anchors.centerIn: parent; visible: !screen.model.refreshing; glyph: "refresh"; size: 22; tint: Material.foreground }
                }
                onClicked: screen.model.refresh()
            }
        }
    }

    BusyIndicator { anchors.centerIn: parent; running: screen.model.state === "loading"; visible: running }

    ColumnLayout {
        objectName: "notesError"
        anchors.centerIn: parent
        width: parent.width - 48
        visible: screen.model.state === "error"
        spacing: 12
        GlyphIcon { Layout.alignment: Qt.AlignHCenter; glyph: "error_outline"; size: 56; tint: screen.errorColor }
        Label { textFormat: Text.PlainText; Layout.fillWidth: true; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; text: screen.model.errorText }
        Button { Layout.alignment: Qt.AlignHCenter; text: "Retry"; Accessible.name: "Retry"; onClicked: screen.model.retry() }
    }

    ColumnLayout {
        objectName: "notesEmpty"
        anchors.centerIn: parent
        width: parent.width - 48
        visible: screen.model.state === "empty"
        spacing: 8
        GlyphIcon { Layout.alignment: Qt.AlignHCenter; glyph: "note"; size: 64; tint: screen.muted }
        Label { Layout.alignment: Qt.AlignHCenter; text: "No notes yet"; font.pixelSize: 18 }
        Label { Layout.alignment: Qt.AlignHCenter; text: "Notes from nursery staff will appear here"; font.pixelSize: 13; color: screen.muted }
    }

    ListView {
        id: list
        objectName: "notesList"
        anchors.fill: parent
        anchors.margins: 8
        visible: screen.model.state === "list"
        model: screen.model.notes
        clip: true
        spacing: 8
        onDragEnded: if (contentY < -72) screen.model.refresh()
        delegate: Rectangle {
            id: card
            required property var modelData
            required property int index
            width: list.width
            implicitHeight: cardColumn.implicitHeight + 24
            radius: 12
            color: screen.colors ? screen.colors.surfaceContainer : "#F2F2F2"
            ColumnLayout {
                id: cardColumn
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 12
                spacing: 8
                Label { textFormat: Text.PlainText; Layout.fillWidth: true; text: card.modelData.text; wrapMode: Text.Wrap; font.pixelSize: 15 }
                RowLayout {
                    spacing: 4
                    GlyphIcon { glyph: "schedule"; size: 14; tint: screen.muted }
                    Label { textFormat: Text.PlainText; text: card.modelData.time; font.pixelSize: 12; color: screen.muted }
                    GlyphIcon { visible: card.modelData.author.length > 0; Layout.leftMargin: 10; glyph: "person"; size: 14; tint: screen.muted }
                    Label { textFormat: Text.PlainText; visible: card.modelData.author.length > 0; text: card.modelData.author; font.pixelSize: 12; color: screen.muted }
                }
                Rectangle {
                    visible: card.modelData.attachments.length > 0
                    Layout.fillWidth: true
                    implicitHeight: 1
                    color: Qt.rgba(screen.muted.r, screen.muted.g, screen.muted.b, 0.3)
                }
                Label {
                    textFormat: Text.PlainText
                    visible: card.modelData.attachments.length > 0
                    text: "Attachments (" + card.modelData.attachments.length + ")"
                    font.bold: true
                    font.pixelSize: 13
                }
                Repeater {
                    model: card.modelData.attachments
                    delegate: RowLayout {
                        id: attachmentRow
                        required property var modelData
                        required property int index
                        Layout.fillWidth: true
                        spacing: 10
                        GlyphIcon {
                            glyph: attachmentRow.modelData.icon === "image" ? "image"
                                 : attachmentRow.modelData.icon === "pdf" ? "picture_as_pdf"
                                 : attachmentRow.modelData.icon === "document" ? "description" : "insert_drive_file"
                            size: 24
                            tint: screen.colors ? screen.colors.primary : "#1976D2"
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 0
                            Label { textFormat: Text.PlainText; Layout.fillWidth: true; text: attachmentRow.modelData.name; font.pixelSize: 13; elide: Text.ElideMiddle }
                            Label { textFormat: Text.PlainText; Layout.fillWidth: true; text: attachmentRow.modelData.detail; font.pixelSize: 11; color: screen.muted; elide: Text.ElideRight }
                        }
                        ToolButton {
                            objectName: "attachment_" + card.index + "_" + attachmentRow.index
                            Accessible.name: (attachmentRow.modelData.image ? "Preview " : "Download ") + attachmentRow.modelData.name
                            contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: attachmentRow.modelData.image ? "visible" : "download"; size: 22; tint: Material.foreground } }
                            onClicked: screen.model.openAttachment(card.index, attachmentRow.index)
                        }
                    }
                }
            }
        }
    }

    // The picture preview: a title bar with a close button over the picture, which pans
    // and zooms; a spinner while it loads and a broken picture when it cannot be shown.
    Popup {
        id: preview
        objectName: "imagePreview"
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? (parent.height - height) / 2 : 0
        width: parent ? Math.min(parent.width - 32, 720) : 400
        height: parent ? Math.min(parent.height - 32, 640) : 480
        modal: true
        Overlay.modal: ModalVeil {}
        padding: 0
        closePolicy: Popup.CloseOnEscape
        visible: screen.model.previewOpen
        onClosed: if (screen.model.previewOpen) screen.model.closePreview()
        background: Rectangle { color: screen.colors ? screen.colors.surface : "white"; radius: 8 }
        contentItem: ColumnLayout {
            spacing: 0
            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 8
                Label { Layout.fillWidth: true; Layout.leftMargin: 8; text: "Image Preview"; font.bold: true; font.pixelSize: 16 }
                ToolButton {
                    Accessible.name: "Close"
                    contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: 22; tint: Material.foreground } }
                    onClicked: screen.model.closePreview()
                }
            }
            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                // The download's share once its size is known; a spinner before that and
                // while the copy decodes.
                readonly property bool measured: screen.model.previewLoading && screen.model.previewProgress >= 0
                BusyIndicator {
                    anchors.centerIn: parent
                    running: !parent.measured && (screen.model.previewLoading || picture.status === Image.Loading)
                    visible: running
                }
                ProgressRing {
                    objectName: "previewProgressRing"
                    anchors.centerIn: parent
                    width: 48; height: 48; stroke: 4
                    visible: parent.measured
                    value: Math.max(0, screen.model.previewProgress)
                    tint: Material.accent
                    track: Qt.rgba(Material.accent.r, Material.accent.g, Material.accent.b, 0.2)
                }
                Rectangle {
                    anchors.centerIn: parent
                    visible: screen.model.previewFailed || picture.status === Image.Error
                    width: 160; height: 160
                    color: "#9E9E9E"
                    GlyphIcon { anchors.centerIn: parent; glyph: "broken_image"; size: 64; tint: "#EEEEEE" }
                }
                Flickable {
                    id: viewer
                    anchors.fill: parent
                    contentWidth: Math.max(width, picture.width * picture.scale)
                    contentHeight: Math.max(height, picture.height * picture.scale)
                    Image {
                        id: picture
                        width: viewer.width
                        height: viewer.height
                        fillMode: Image.PreserveAspectFit
                        asynchronous: true
                        source: screen.model.previewSource
                        transformOrigin: Item.TopLeft
                    }
                    PinchHandler { target: picture; minimumScale: 1; maximumScale: 5 }
                    WheelHandler {
                        onWheel: (event) => picture.scale = Math.max(1, Math.min(5, picture.scale * (event.angleDelta.y > 0 ? 1.1 : 1 / 1.1)))
                    }
                }
            }
        }
    }
}
