import QtQuick

// The send preview pushed over the conversation, full size, until it closes.
Item {
    id: hostView
    required property QtObject host
    property QtObject colors: null
    readonly property QtObject page: host ? host.page : null
    visible: page !== null

    Loader {
        anchors.fill: parent
        active: hostView.page !== null
        sourceComponent: !hostView.page ? null
                         : hostView.page.kind === "gallery" ? gallery
                         : hostView.page.kind === "video" ? video
                         : hostView.page.kind === "document" ? documentPage
                         : hostView.page.kind === "camera" ? camera : image
        onLoaded: item.forceActiveFocus()
    }
    Component { id: image; ImagePreviewScreen { page: hostView.page; colors: hostView.colors } }
    Component { id: video; VideoPreviewScreen { page: hostView.page; colors: hostView.colors } }
    Component { id: documentPage; DocumentPreviewScreen { page: hostView.page; colors: hostView.colors } }
    Component { id: camera; CameraCaptureScreen { page: hostView.page; colors: hostView.colors } }
    Component { id: gallery; GalleryMediaPreviewScreen { page: hostView.page; colors: hostView.colors } }
}
