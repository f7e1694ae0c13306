import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import velm.widgets 1.0
import "../components"

// Several pictures and videos before they are sent: one page each (a video plays in its
// page), a strip to go to any of them, each removable, more added; one caption (with the
// first item), view once, HD for the pictures and a quality for each video.
Rectangle {
    id: screen
    required property QtObject page
    property QtObject colors: null
    readonly property color primary: colors ? colors.primary : "#6750A4"
    readonly property color surface: colors ? colors.surface : "#1C1B1F"
    readonly property color onSurface: colors ? colors.onSurface : "white"
    readonly property var current: page.items[page.currentIndex]
    color: "black"
    Keys.onEscapePressed: page.back()
    Keys.onLeftPressed: page.currentIndex = page.currentIndex - 1
    Keys.onRightPressed: page.currentIndex = page.currentIndex + 1
    Component.onCompleted: page.setVideoSurfaceAvailable(true)
    Component.onDestruction: page.setVideoSurfaceAvailable(false)

    component Placeholder: Rectangle {
        color: "#1A1A1A"
        GlyphIcon { anchors.centerIn: parent; glyph: "broken_image"; size: 32; tint: Qt.rgba(1, 1, 1, 0.5) }
    }
    component EditPill: Rectangle {
        id: pill
        property string glyph
        property string label
        signal tapped()
        readonly property bool live: !screen.page.sending
        radius: 18
        implicitWidth: pillRow.implicitWidth + 24
        implicitHeight: 36
        color: Qt.rgba(1, 1, 1, live ? 0.14 : 0.08)
        Row {
            id: pillRow
            anchors.centerIn: parent
            spacing: 6
            GlyphIcon { anchors.verticalCenter: parent.verticalCenter; glyph: pill.glyph; size: 20; tint: Qt.rgba(1, 1, 1, pill.live ? 0.95 : 0.4) }
            Label { textFormat: Text.PlainText; anchors.verticalCenter: parent.verticalCenter; text: pill.label; font.pixelSize: 14; font.weight: Font.DemiBold; color: Qt.rgba(1, 1, 1, pill.live ? 0.95 : 0.4) }
        }
        Clickable { anchors.fill: parent; tapHandled: pill.live; accessibleName: pill.label; onTapped: pill.tapped() }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        SendPreviewHeader {
            Layout.fillWidth: true
            page: screen.page
            heading: screen.page.heading
            hdShown: screen.page.hasImage
        }
        Item {
            id: hero
            Layout.fillWidth: true
            Layout.fillHeight: true
            readonly property bool isImage: screen.current ? screen.current.isImage : true
            readonly property bool playing: !isImage && screen.page.heroReady && !screen.page.sending
            Image {
                id: heroPicture
                anchors.fill: parent
                anchors.margins: 8
                visible: hero.isImage && status !== Image.Error
                source: hero.isImage && screen.current ? screen.current.url : ""
                fillMode: Image.PreserveAspectFit
                asynchronous: true
                sourceSize.width: 2048
                Accessible.role: Accessible.Graphic
                Accessible.name: "Picture to send"
            }
            Placeholder { anchors.centerIn: parent; width: 160; height: 120; visible: hero.isImage && heroPicture.status === Image.Error }
            // The video's player; bound while it opens, since libmpv draws only through a surface.
            MpvVideo {
                id: heroVideo
                objectName: "heroVideo"
                anchors.fill: parent
                anchors.margins: 8
                visible: !hero.isImage && screen.page.heroPlayer !== null
                player: hero.isImage ? null : screen.page.heroPlayer
            }
            // Over the player until it plays: it must be drawn to attach its surface.
            Rectangle { anchors.fill: heroVideo; color: "black"; visible: heroVideo.visible && !hero.playing }
            Image {
                id: heroThumb
                anchors.fill: parent
                anchors.margins: 8
                visible: !hero.isImage && !hero.playing && source != ""
                source: !hero.isImage && screen.current ? screen.current.thumbnail : ""
                fillMode: Image.PreserveAspectFit
                asynchronous: true
                Accessible.role: Accessible.Graphic
                Accessible.name: "Video to send"
            }
            Placeholder {
                anchors.centerIn: parent
                width: 160; height: 120
                visible: !hero.isImage && !hero.playing && !busy.running && (!screen.current || screen.current.thumbnail === "")
            }
            BusyIndicator {
                id: busy
                anchors.centerIn: parent
                running: !hero.isImage && !hero.playing && screen.current !== undefined
                         && (screen.current.thumbnailLoading || screen.page.heroLoading)
                Material.accent: "white"
            }
            // The standard control of the player: play or pause.
            RoundButton {
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 16
                visible: hero.playing
                Material.background: Qt.rgba(0, 0, 0, 0.6)
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: screen.page.heroPlayer && !screen.page.heroPlayer.paused ? "pause" : "play"; size: 24; tint: "white" } }
                Accessible.name: "Play or pause"
                onClicked: screen.page.heroPlayer.togglePause()
            }
            RoundButton {
                objectName: "removeItem"
                anchors.top: parent.top
                anchors.right: parent.right
                anchors.margins: 8
                enabled: !screen.page.sending
                Material.background: Qt.rgba(0, 0, 0, 0.6)
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: 20; tint: "white" } }
                Accessible.name: "Remove this item"
                onClicked: screen.page.removeItem(screen.page.currentIndex)
            }
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 12
                spacing: 12
                visible: hero.isImage
                EditPill { glyph: "crop"; label: "Crop"; onTapped: screen.page.cropImage(screen.page.currentIndex) }
                EditPill {
                    glyph: "brush"; label: "Marker"
                    visible: screen.page.markerShown
                    onTapped: screen.page.openMarkerEditor(screen.page.currentIndex)
                }
            }
        }
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 6
            radius: 16
            implicitWidth: addRow.implicitWidth + 24
            implicitHeight: 32
            color: Qt.rgba(1, 1, 1, 0.14)
            opacity: screen.page.sending ? 0.4 : 1
            Row {
                id: addRow
                anchors.centerIn: parent
                spacing: 6
                GlyphIcon { anchors.verticalCenter: parent.verticalCenter; glyph: "add_photo_alternate"; size: 18; tint: "white" }
                Label { anchors.verticalCenter: parent.verticalCenter; text: "Add more"; color: "white" }
            }
            Clickable { anchors.fill: parent; tapHandled: !screen.page.sending; accessibleName: "Add more"; onTapped: screen.page.addMore() }
        }
        ListView {
            id: strip
            objectName: "galleryStrip"
            Layout.fillWidth: true
            Layout.preferredHeight: 88
            orientation: ListView.Horizontal
            spacing: 8
            leftMargin: 12
            rightMargin: 12
            clip: true
            model: screen.page.items
            currentIndex: screen.page.currentIndex
            highlightMoveDuration: 220
            highlightRangeMode: ListView.ApplyRange
            preferredHighlightBegin: width / 2 - 32
            preferredHighlightEnd: width / 2 + 32
            delegate: Rectangle {
                id: thumb
                required property int index
                required property var modelData
                readonly property bool chosen: index === screen.page.currentIndex
                y: 12
                width: 64
                height: 64
                radius: 8
                color: "#1A1A1A"
                clip: true
                border.color: chosen ? "white" : Qt.rgba(1, 1, 1, 0.35)
                border.width: chosen ? 3 : 1
                Behavior on border.width { NumberAnimation { duration: 180 } }
                Image {
                    anchors.fill: parent
                    anchors.margins: thumb.border.width
                    source: thumb.modelData.isImage ? thumb.modelData.url : thumb.modelData.thumbnail
                    sourceSize.width: 128
                    fillMode: Image.PreserveAspectCrop
                    asynchronous: true
                }
                BusyIndicator { anchors.centerIn: parent; width: 24; height: 24; running: !thumb.modelData.isImage && thumb.modelData.thumbnailLoading }
                GlyphIcon {
                    anchors.right: parent.right; anchors.bottom: parent.bottom; anchors.margins: 4
                    visible: !thumb.modelData.isImage; glyph: "videocam"; size: 14; tint: "white"
                }
                Clickable {
                    anchors.fill: parent
                    tapHandled: true
                    accessibleName: "Show item " + (thumb.index + 1)
                    onTapped: screen.page.currentIndex = thumb.index
                }
            }
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: panel.implicitHeight + 8
            color: screen.surface
            ColumnLayout {
                id: panel
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.topMargin: 8
                spacing: 6
                Label {
                    Layout.leftMargin: 16
                    visible: screen.page.viewOnce
                    text: "Applies to all items in this send."
                    color: screen.onSurface
                    opacity: 0.7
                    font.pixelSize: 12
                }
                Rectangle {
                    id: qualityChip
                    objectName: "qualityChip"
                    Layout.leftMargin: 12
                    visible: screen.page.qualityShown
                    radius: 14
                    implicitWidth: qualityRow.implicitWidth + 20
                    implicitHeight: 30
                    color: "transparent"
                    border.color: Qt.rgba(screen.onSurface.r, screen.onSurface.g, screen.onSurface.b, 0.4)
                    opacity: screen.page.sending ? 0.5 : 1
                    Row {
                        id: qualityRow
                        anchors.centerIn: parent
                        spacing: 6
                        GlyphIcon { anchors.verticalCenter: parent.verticalCenter; glyph: "tune"; size: 16; tint: screen.onSurface }
                        Label { textFormat: Text.PlainText; anchors.verticalCenter: parent.verticalCenter; text: screen.page.qualityText; color: screen.onSurface }
                        GlyphIcon { anchors.verticalCenter: parent.verticalCenter; glyph: "expand_more"; size: 16; tint: screen.onSurface }
                    }
                    Clickable {
                        anchors.fill: parent
                        tapHandled: qualityChip.visible && !screen.page.sending
                        accessibleName: screen.page.qualityText
                        onTapped: screen.page.cycleVideoQuality()
                    }
                    ToolTip.visible: qualityHover.hovered
                    ToolTip.text: screen.page.qualityTooltip
                    HoverHandler { id: qualityHover }
                }
                SendPreviewBar {
                    Layout.fillWidth: true
                    page: screen.page
                    colors: screen.colors
                    color: "transparent"
                    placeholder: "Add a caption (first item only)..."
                }
            }
        }
    }
}
