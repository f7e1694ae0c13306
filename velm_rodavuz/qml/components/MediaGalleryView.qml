import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import velm.widgets 1.0

// The conversation's images and videos full screen on black, paged sideways and opened on
// the tapped one. A picture zooms with a pinch, the wheel or a double click and pans while
// zoomed; the pages swipe only while the picture is at its fitted size. A video plays in
// its page as soon as the page shows; a tap at its centre plays or pauses. A tap elsewhere
// shows or hides the bars: back, "3 of 17" and the caption, Save; Edit (pictures), Share,
// Forward and Delete. Black while it loads; "Could not load media" when it cannot.
Item {
    id: view
    objectName: "mediaGallery"
    required property QtObject gallery
    readonly property QtObject zoom: gallery.zoom
    visible: gallery.state !== "closed"
    focus: visible
    onVisibleChanged: if (visible) forceActiveFocus()
    // Escape is the gallery's while it shows: the window's own Escape shortcuts (closing the
    // conversation beneath, ending its search) wait until it has closed.
    Keys.onShortcutOverride: event => event.accepted = view.visible && event.key === Qt.Key_Escape
    Keys.onEscapePressed: gallery.close()

    // Opened from a pane (the split view's conversation), the pages and bars cover the page
    // that holds the pane (the nearest item marked pageRoot): pages pushed later (the image
    // editor) and popups (the dialogs it asks) stay above them.
    property bool coverPage: false
    readonly property Item pageItem: {
        if (!coverPage) return view
        void [view.width, view.height, view.Window.width, view.Window.height]
        for (let item = view.parent; item; item = item.parent)
            if (item.pageRoot === true) return item
        return view
    }
    Rectangle {
        id: sheet
        objectName: "mediaGallerySheet"
        parent: view.pageItem
        anchors.fill: parent
        z: 1000
        visible: view.visible
        color: "black"
        // A button pressed in the sheet holds the focus: Escape still closes from there.
        Keys.onShortcutOverride: event => event.accepted = view.visible && event.key === Qt.Key_Escape
        Keys.onEscapePressed: view.gallery.close()

        // Presses do not reach the conversation below.
        MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons; Accessible.name: "Media gallery"; onWheel: wheel => wheel.accepted = true }

        // A new list resets the pager: it goes back to the gallery's page without telling it.
        function syncPager() {
            pager.syncing = true
            pager.model = view.gallery.items
            pager.currentIndex = view.gallery.index
            pager.positionViewAtIndex(view.gallery.index, ListView.Beginning)
            pager.syncing = false
        }
        Connections {
            target: view.gallery
            function onItemsChanged() { sheet.syncPager() }
        }
        // A view made while its gallery is open (a conversation's view made again) starts on it.
        Component.onCompleted: if (view.gallery.state === "viewer") syncPager()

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

        VideoControls { id: controls }

        // A button of the bottom bar: its icon above its label.
        component BarButton: AbstractButton {
            id: button
            required property string glyph
            required property string label
            width: 72
            height: 56
            Accessible.name: label
            background: Rectangle { radius: 8; color: button.pressed ? Qt.rgba(1, 1, 1, 0.15) : "transparent" }
            contentItem: Column {
                spacing: 4
                GlyphIcon { anchors.horizontalCenter: parent.horizontalCenter; glyph: button.glyph; size: 24; tint: "white" }
                Text { textFormat: Text.PlainText; anchors.horizontalCenter: parent.horizontalCenter; text: button.label; font.pixelSize: 11; color: Qt.rgba(1, 1, 1, 0.8) }
            }
        }

        ListView {
            id: pager
            objectName: "mediaGalleryPager"
            anchors.fill: parent
            visible: view.gallery.state === "viewer"
            orientation: ListView.Horizontal
            snapMode: ListView.SnapOneItem
            highlightRangeMode: ListView.StrictlyEnforceRange
            highlightMoveDuration: 300
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            // The pages on either side are made, and their pictures decoded, before they show.
            cacheBuffer: Math.max(1, width - 1)
            // A video page (no Edit) or a zoomed picture holds the pager still.
            interactive: view.gallery.canEdit && !view.zoom.zoomed && !view.zoom.animating
            property bool syncing: false
            onCurrentIndexChanged: if (!syncing && currentIndex >= 0) view.gallery.setIndex(currentIndex)
            delegate: Item {
                id: page
                required property var modelData
                required property int index
                readonly property bool current: index === pager.currentIndex
                objectName: "galleryPage_" + modelData.id
                width: pager.width
                height: pager.height

                Loader {
                    anchors.fill: parent
                    sourceComponent: page.modelData.isVideo ? videoPage : imagePage
                }

                Component {
                    id: imagePage
                    Item {
                        id: stage
                        // The edited copy once there is one; the shown picture stays until it is ready.
                        readonly property string wanted: view.gallery.editRevision >= 0 ? view.gallery.sourceAt(page.index) : ""
                        onWantedChanged: {
                            if (picture.status === Image.Ready) previous.source = picture.source
                            picture.source = wanted
                        }
                        Component.onCompleted: picture.source = wanted
                        readonly property size decodeBox: {
                            const dpr = Screen.devicePixelRatio
                            let w = Math.round(stage.width * dpr), h = Math.round(stage.height * dpr)
                            const longer = Math.max(w, h)
                            if (longer > 4096) {
                                w = Math.max(1, Math.round(w * 4096 / longer))
                                h = Math.max(1, Math.round(h * 4096 / longer))
                            }
                            return Qt.size(Math.max(1, w), Math.max(1, h))
                        }
                        Image {
                            id: previous
                            anchors.fill: parent
                            visible: source !== "" && picture.status !== Image.Ready
                            fillMode: Image.PreserveAspectFit
                            autoTransform: true
                            sourceSize: stage.decodeBox
                        }
                        Image {
                            id: picture
                            objectName: "galleryPicture"
                            anchors.fill: parent
                            fillMode: Image.PreserveAspectFit
                            asynchronous: true
                            autoTransform: true
                            smooth: true
                            sourceSize: stage.decodeBox
                            onStatusChanged: if (status === Image.Ready) previous.source = ""
                            transform: [
                                Scale { xScale: page.current ? view.zoom.scale : 1; yScale: page.current ? view.zoom.scale : 1 },
                                Translate { x: page.current ? view.zoom.x : 0; y: page.current ? view.zoom.y : 0 }
                            ]
                        }
                        BusyIndicator {
                            anchors.centerIn: parent
                            running: visible
                            visible: picture.status === Image.Loading && !previous.visible
                            Material.accent: "white"
                        }
                        Column {
                            anchors.centerIn: parent
                            visible: picture.status === Image.Error
                            spacing: 16
                            GlyphIcon { anchors.horizontalCenter: parent.horizontalCenter; glyph: "broken_image"; size: 64; tint: "white" }
                            Text { text: "Image not found"; color: "white"; font.pixelSize: 18 }
                        }

                        // Only the current page zooms, and not while a snap runs.
                        readonly property bool handles: page.current && !view.zoom.animating
                        PinchHandler {
                            target: null
                            enabled: stage.handles
                            onActiveChanged: active ? view.zoom.beginInteraction(centroid.position.x, centroid.position.y)
                                                    : view.zoom.endInteraction()
                            onActiveScaleChanged: if (active) view.zoom.updateInteraction(activeScale, centroid.position.x, centroid.position.y)
                        }
                        WheelHandler {
                            target: null
                            enabled: stage.handles
                            acceptedDevices: PointerDevice.Mouse | PointerDevice.TouchPad
                            onWheel: event => view.zoom.wheel(event.angleDelta.y, point.position.x, point.position.y)
                        }
                        DragHandler {
                            target: null
                            enabled: stage.handles && view.zoom.zoomed
                            onActiveChanged: active ? view.zoom.beginInteraction(centroid.position.x, centroid.position.y)
                                                    : view.zoom.endInteraction()
                            onCentroidChanged: if (active) view.zoom.updateInteraction(1, centroid.position.x, centroid.position.y)
                        }
                        TapHandler {
                            onSingleTapped: view.gallery.toggleBars()
                            onDoubleTapped: (eventPoint) => {
                                if (!stage.handles) return
                                const at = stage.mapFromItem(null, eventPoint.scenePosition)
                                view.zoom.doubleTap(at.x, at.y)
                            }
                        }
                    }
                }

                Component {
                    id: videoPage
                    Item {
                        id: stage
                        readonly property bool ready: page.current && view.gallery.videoReady && view.gallery.player !== null
                        GlyphIcon {
                            anchors.centerIn: parent
                            visible: !page.current
                            glyph: "play_circle"
                            size: 96
                            tint: "white"
                        }
                        MpvVideo {
                            id: video
                            objectName: "galleryVideoSurface"
                            visible: page.current
                            anchors.fill: parent
                            // The controls stay clear of the bottom bar.
                            anchors.bottomMargin: 80
                            // Bound while the file opens: libmpv draws only through an attached surface.
                            player: page.current ? view.gallery.player : null
                        }
                        Column {
                            anchors.centerIn: parent
                            visible: page.current && !stage.ready
                            spacing: 16
                            BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; running: parent.visible; Material.accent: "white" }
                            Text { text: "Loading video..."; color: "white"; font.pixelSize: 14 }
                        }
                        VideoControlBar {
                            anchors.bottom: parent.bottom
                            anchors.bottomMargin: 80
                            width: parent.width
                            player: view.gallery.player
                            ready: stage.ready
                            rules: controls
                        }
                        // The upper part: a tap plays, pauses or toggles the bars; a drag pages.
                        Item {
                            id: touch
                            objectName: "galleryVideoTouch"
                            width: parent.width
                            height: parent.height * 0.6
                            enabled: page.current
                            TapHandler {
                                onTapped: (eventPoint) => {
                                    const at = touch.mapFromItem(null, eventPoint.scenePosition)
                                    view.gallery.videoTap(at.x, at.y, stage.width, stage.height)
                                }
                            }
                            DragHandler {
                                target: null
                                yAxis.enabled: false
                                property real dx: 0
                                property real velocity: 0
                                onActiveTranslationChanged: if (active) dx = activeTranslation.x
                                onCentroidChanged: if (active) velocity = centroid.velocity.x
                                onActiveChanged: {
                                    if (active) {
                                        dx = 0
                                        velocity = 0
                                    } else {
                                        pager.currentIndex = view.gallery.videoDragTarget(dx, velocity, stage.width)
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }

        // The bars, faded in and out; hidden, they let every touch through to the page.
        Item {
            id: bars
            anchors.fill: parent
            visible: view.gallery.state === "viewer" && opacity > 0
            enabled: view.gallery.barsVisible
            opacity: view.gallery.barsVisible ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.OutCubic } }

            Rectangle {
                objectName: "mediaGalleryTopBar"
                anchors.left: parent.left
                anchors.right: parent.right
                height: 56
                gradient: Gradient {
                    GradientStop { position: 0; color: Qt.rgba(0, 0, 0, 0.7) }
                    GradientStop { position: 1; color: Qt.rgba(0, 0, 0, 0.3) }
                }
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 4
                    anchors.rightMargin: 8
                    ToolButton {
                        objectName: "mediaGalleryClose"
                        contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 24; tint: "white" } }
                        Accessible.name: "Back"
                        onClicked: view.gallery.close()
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        Label {
                            textFormat: Text.PlainText
                            objectName: "mediaGalleryCounter"
                            visible: text !== ""
                            text: view.gallery.counter
                            color: "white"
                            font.pixelSize: 16
                        }
                        Label {
                            textFormat: Text.PlainText
                            objectName: "mediaGalleryCaption"
                            visible: text !== ""
                            Layout.fillWidth: true
                            text: view.gallery.caption
                            color: Qt.rgba(1, 1, 1, 0.7)
                            font.pixelSize: 13
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                    }
                    ToolButton {
                        objectName: "mediaGallerySave"
                        contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "download"; size: 22; tint: "white" } }
                        Accessible.name: "Save"
                        ToolTip.text: "Save"
                        ToolTip.visible: hovered
                        onClicked: view.gallery.saveCurrent()
                    }
                }
            }

            // The arrows: the previous item from the second on, the next up to the last.
            Repeater {
                model: pager.count > 1 ? [-1, 1] : []
                delegate: RoundButton {
                    required property int modelData
                    objectName: modelData < 0 ? "mediaGalleryPrevious" : "mediaGalleryNext"
                    visible: modelData < 0 ? pager.currentIndex > 0 : pager.currentIndex < pager.count - 1
                    anchors.verticalCenter: parent.verticalCenter
                    x: modelData < 0 ? 8 : sheet.width - width - 8
                    radius: 8
                    Material.background: Qt.rgba(0, 0, 0, 0.45)
                    contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: modelData < 0 ? "chevron_left" : "chevron_right"; size: 28; tint: "white" } }
                    Accessible.name: modelData < 0 ? "Previous" : "Next"
                    onClicked: pager.currentIndex += modelData
                }
            }

            Rectangle {
                objectName: "mediaGalleryBottomBar"
                anchors.bottom: parent.bottom
                width: parent.width
                height: 80
                gradient: Gradient {
                    GradientStop { position: 0; color: "transparent" }
                    GradientStop { position: 1; color: Qt.rgba(0, 0, 0, 0.8) }
                }
                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: 12
                    BarButton { objectName: "mediaGalleryEdit"; visible: view.gallery.canEdit; glyph: "edit"; label: "Edit"; onClicked: view.gallery.editCurrent() }
                    BarButton { objectName: "mediaGalleryShare"; glyph: "share"; label: "Share"; onClicked: view.gallery.shareCurrent() }
                    BarButton { objectName: "mediaGalleryForward"; visible: view.gallery.canForward; glyph: "forward"; label: "Forward"; onClicked: view.gallery.forwardCurrent() }
                    BarButton { objectName: "mediaGalleryDelete"; glyph: "delete"; label: "Delete"; onClicked: view.gallery.deleteCurrent() }
                }
            }
        }
    }
}
