import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The conversation's images and videos full screen, paged sideways and opened on the tapped
// one: a tap on a picture opens its zoom view (save, forward), on a video its player; the
// bar saves, shares, forwards and deletes. Black while it loads; "Could not load media" when it cannot.
Rectangle {
    id: view
    objectName: "mediaGallery"
    required property QtObject gallery
    visible: gallery.state !== "closed"
    color: "black"
    focus: visible
    onVisibleChanged: if (visible) forceActiveFocus()
    Keys.onEscapePressed: gallery.close()
    Keys.onLeftPressed: if (pager.currentIndex > 0) pager.currentIndex -= 1
    Keys.onRightPressed: if (pager.currentIndex < pager.count - 1) pager.currentIndex += 1

    // Presses do not reach the conversation below.
    MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons; Accessible.name: "Media gallery"; onWheel: wheel => wheel.accepted = true }

    Connections {
        target: view.gallery
        // A new list resets the pager: it goes back to the gallery's page without telling it.
        function onItemsChanged() {
            pager.syncing = true
            pager.model = view.gallery.items
            pager.currentIndex = view.gallery.index
            pager.positionViewAtIndex(view.gallery.index, ListView.Beginning)
            pager.syncing = false
        }
    }

    BusyIndicator {
        anchors.centerIn: parent
        running: visible
        visible: view.gallery.state === "loading"
        Material.accent: "white"
    }
    Label {
        textFormat: Text.PlainText
        anchors.centerIn: parent
        visible: view.gallery.state === "failed"
        text: "Could not load media"
        color: "#BDBDBD"
    }

    ListView {
        id: pager
        objectName: "mediaGalleryPager"
        anchors.fill: parent
        visible: view.gallery.state === "viewer"
        orientation: ListView.Horizontal
        snapMode: ListView.SnapOneItem
        highlightRangeMode: ListView.StrictlyEnforceRange
        highlightMoveDuration: 200
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        property bool syncing: false
        onCurrentIndexChanged: if (!syncing && currentIndex >= 0) view.gallery.setIndex(currentIndex)
        delegate: Item {
            required property var modelData
            required property int index
            objectName: "galleryPage_" + modelData.id
            width: pager.width
            height: pager.height
            Image {
                anchors.fill: parent
                anchors.topMargin: 56
                anchors.bottomMargin: caption.visible ? caption.height + 16 : 16
                visible: !modelData.isVideo
                source: modelData.isVideo ? "" : modelData.source
                fillMode: Image.PreserveAspectFit
                asynchronous: true
                autoTransform: true
                sourceSize.width: 2048
                sourceSize.height: 2048
            }
            GlyphIcon {
                anchors.centerIn: parent
                visible: modelData.isVideo
                glyph: "play_circle"
                size: 96
                tint: "white"
            }
            MouseArea {
                anchors.fill: parent
                anchors.topMargin: 56
                cursorShape: Qt.PointingHandCursor
                Accessible.role: Accessible.Button
                Accessible.name: modelData.isVideo ? "Play video" : "Open image"
                onClicked: view.gallery.viewCurrent()
            }
            Label {
                id: caption
                textFormat: Text.PlainText
                visible: modelData.caption !== ""
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: 16
                text: modelData.caption
                color: "white"
                wrapMode: Text.Wrap
                maximumLineCount: 4
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }

    // The arrows: the previous item from the second on, the next up to the last.
    Repeater {
        model: view.gallery.state === "viewer" && pager.count > 1 ? [-1, 1] : []
        delegate: RoundButton {
            required property int modelData
            objectName: modelData < 0 ? "mediaGalleryPrevious" : "mediaGalleryNext"
            visible: modelData < 0 ? pager.currentIndex > 0 : pager.currentIndex < pager.count - 1
            anchors.verticalCenter: parent.verticalCenter
            x: modelData < 0 ? 8 : view.width - width - 8
            radius: 8
            Material.background: Qt.rgba(0, 0, 0, 0.45)
            contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: modelData < 0 ? "chevron_left" : "chevron_right"; size: 28; tint: "white" } }
            Accessible.name: modelData < 0 ? "Previous" : "Next"
            onClicked: pager.currentIndex += modelData
        }
    }

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        height: 56
        color: Qt.rgba(0, 0, 0, 0.5)
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 4
            anchors.rightMargin: 8
            ToolButton {
                objectName: "mediaGalleryClose"
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: 24; tint: "white" } }
                Accessible.name: "Close"
                onClicked: view.gallery.close()
            }
            Label {
                textFormat: Text.PlainText
                objectName: "mediaGalleryCounter"
                text: view.gallery.counter
                color: "white"
                Layout.fillWidth: true
            }
            ToolButton {
                objectName: "mediaGallerySave"
                visible: view.gallery.state === "viewer"
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "download"; size: 22; tint: "white" } }
                Accessible.name: "Save"
                ToolTip.text: "Save"
                ToolTip.visible: hovered
                onClicked: view.gallery.saveCurrent()
            }
            ToolButton {
                objectName: "mediaGalleryShare"
                visible: view.gallery.state === "viewer"
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "share"; size: 22; tint: "white" } }
                Accessible.name: "Share"
                ToolTip.text: "Share"
                ToolTip.visible: hovered
                onClicked: view.gallery.shareCurrent()
            }
            ToolButton {
                visible: view.gallery.state === "viewer"
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "forward"; size: 22; tint: "white" } }
                Accessible.name: "Forward"
                ToolTip.text: "Forward"
                ToolTip.visible: hovered
                onClicked: view.gallery.forwardCurrent()
            }
            ToolButton {
                objectName: "mediaGalleryDelete"
                visible: view.gallery.state === "viewer"
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "delete"; size: 22; tint: "white" } }
                Accessible.name: "Delete"
                ToolTip.text: "Delete"
                ToolTip.visible: hovered
                onClicked: view.gallery.deleteCurrent()
            }
        }
    }
}
