import QtQuick
import velm.widgets 1.0

// The full-screen image view or video player over the screen that hosts it, and their
// notices ("Image saved to Download/velm/…", "Failed to load video: …"). Whatever is open
// closes when the host goes away.
Item {
    id: host
    Component.onDestruction: MediaViewer.closeAll()

    Loader {
        anchors.fill: parent
        active: MediaViewer.mode !== ""
        sourceComponent: MediaViewer.mode === "video" ? videoPage : imagePage
        onLoaded: item.forceActiveFocus()
    }
    Component { id: imagePage; FullImageView {} }
    Component { id: videoPage; FullscreenVideoPlayer {} }

    Rectangle {
        visible: MediaViewer.notice !== ""
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(noticeText.implicitWidth + 32, host.width - 32)
        height: noticeText.implicitHeight + 24
        radius: 6
        color: MediaViewer.noticeError ? "#C62828" : "#2E7D32"
        Text {
            id: noticeText
            textFormat: Text.PlainText
            anchors.centerIn: parent
            width: Math.min(implicitWidth, host.width - 64)
            text: MediaViewer.notice
            wrapMode: Text.Wrap
            color: "white"
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
    }
}
