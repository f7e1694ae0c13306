import QtQuick
import QtQuick.Dialogs

// The one panel under the composer's row (attachment menu, sticker panel or emoji panel) at
// the height the panel state resolves; it follows a drag without animation.
Item {
    id: area
    required property QtObject extras
    required property QtObject colors
    property bool animated: true
    readonly property QtObject panels: extras.panels

    width: parent ? parent.width : 0
    height: panels.shownPanel === "" ? 0 : panels.resolvedHeight
    clip: true
    Behavior on height { enabled: area.animated && area.panels.panelDragOffset === 0; NumberAnimation { duration: 200; easing.type: Easing.OutCubic } }

    Loader {
        width: area.width
        height: area.panels.resolvedHeight
        active: area.panels.shownPanel === "emoji"
        visible: active
        sourceComponent: EmojiPanel { emoji: area.extras.emoji; colors: area.colors }
    }
    Loader {
        width: area.width
        height: area.panels.resolvedHeight
        active: area.panels.shownPanel === "attachment"
        visible: active
        sourceComponent: AttachmentPanel {
            attachments: area.extras.attachments
            panels: area.panels
            colors: area.colors
        }
    }
    Loader {
        width: area.width
        height: area.panels.resolvedHeight
        active: area.panels.shownPanel === "sticker"
        visible: active
        sourceComponent: StickerPanel { stickers: area.extras.stickers; panels: area.panels; colors: area.colors }
    }

    // Here rather than in the attachment menu, which is gone by the time a file is picked.
    // The picks ask for them, also the gallery preview's "Add more".
    Connections {
        target: area.extras.attachments
        function onGalleryDialogRequested() { galleryDialog.open() }
        function onDocumentDialogRequested() { documentDialog.open() }
    }
    FileDialog {
        id: galleryDialog
        objectName: "galleryDialog"
        title: "Gallery"
        fileMode: FileDialog.OpenFiles
        nameFilters: area.extras.attachments.galleryNameFilters
        onAccepted: area.extras.attachments.galleryPicked(selectedFiles)
        onRejected: area.extras.attachments.galleryCancelled()
    }
    FileDialog {
        id: documentDialog
        objectName: "documentDialog"
        title: "Document"
        fileMode: FileDialog.OpenFile
        onAccepted: area.extras.attachments.documentPicked(selectedFile)
        onRejected: area.extras.attachments.documentCancelled()
    }
}
