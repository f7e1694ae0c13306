import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// The attachment menu: the handle, the recent media (none on this desktop) and the five
// options. Gallery and Document start their picks, whose file dialogs the panel area
// holds: the menu closes as they open.
Rectangle {
    id: menu
    required property QtObject attachments
    required property QtObject panels
    required property QtObject colors

    color: colors.surface

    Rectangle { width: parent.width; height: 1; color: menu.colors.outline; opacity: 0.2 }

    PanelDragArea {
        anchors.fill: parent
        panels: menu.panels
        Accessible.name: "Attachment panel"
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.bottomMargin: 28
        spacing: 0

        PanelHandle { Layout.fillWidth: true; panels: menu.panels; colors: menu.colors }

        Label {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            Layout.fillHeight: true
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            text: menu.attachments.recentMediaText
            color: Qt.rgba(menu.colors.onSurface.r, menu.colors.onSurface.g, menu.colors.onSurface.b, 0.6)
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            Repeater {
                model: [
                    { label: "Gallery", glyph: "photo_library", tint: "#009688" },
                    { label: "Camera", glyph: "camera", tint: "#2196F3" },
                    { label: "Document", glyph: "description", tint: "#FF9800" },
                    { label: "Contact", glyph: "person", tint: "#3F51B5" },
                    { label: "Stickers", glyph: "sticky_note", tint: "#9C27B0" }
                ]
                AbstractButton {
                    required property var modelData
                    Layout.fillWidth: true
                    implicitHeight: 84
                    Accessible.name: modelData.label
                    contentItem: Column {
                        spacing: 6
                        Rectangle {
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: 54; height: 54; radius: 27
                            color: Qt.rgba(Qt.color(modelData.tint).r, Qt.color(modelData.tint).g, Qt.color(modelData.tint).b, 0.15)
                            GlyphIcon { anchors.centerIn: parent; glyph: modelData.glyph; size: 26; tint: modelData.tint }
                        }
                        Label {
                            textFormat: Text.PlainText
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: modelData.label
                            font.pixelSize: 12
                        }
                    }
                    onClicked: menu.choose(modelData.label)
                }
            }
        }
    }

    function choose(label) {
        if (label === "Stickers") { panels.openStickerPanel(); return }
        panels.hideAttachmentMenu()
        if (label === "Gallery") attachments.pickGalleryFiles()
        else if (label === "Document") attachments.pickDocument()
        else if (label === "Contact") attachments.pickContact()
        else if (label === "Camera") attachments.openCameraCapture()
    }
}
