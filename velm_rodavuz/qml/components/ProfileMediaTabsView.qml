import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The images, videos, documents and links of a details page: pill tabs with their counts,
// a three-column grid or a list, and the empty states. A tap opens an item (or toggles it
// while selecting); pressing and holding opens its menu (ProfileMediaOverlays).
ColumnLayout {
    id: view
    required property QtObject tabs
    // Where the item menu is drawn, so that a pressed item's place is measured in it.
    property Item overlay: null
    // The page's scroll this view lies in; what it shows decides which cells are made.
    property Flickable scroller: null
    property QtObject colors: null
    // The tabs in the page's flow, for a page that pins a copy at its top.
    readonly property Item tabBar: segmented
    readonly property color primary: colors ? colors.primary : "#6750A4"
    readonly property color muted: colors ? colors.outline : "#79747E"
    readonly property color onSurface: colors ? colors.onSurface : "#1C1B1F"
    readonly property color onSurfaceVariant: muted
    readonly property color tile: colors ? colors.surfaceContainerHighest : "#E6E0E9"
    readonly property int tab: tabs.tab
    // The grid decodes thumbnails at a third of the width, 120 to 420 pixels.
    readonly property int decodePx: Math.max(120, Math.min(420, Math.round(width / 3 * Screen.devicePixelRatio)))
    spacing: 0

    function pressedAt(item, tabIndex, index, radius) {
        const target = view.overlay ? view.overlay : view
        const p = item.mapToItem(target, 0, 0)
        view.tabs.showItemMenu(tabIndex, index, Qt.rect(p.x, p.y, item.width, item.height),
                               Qt.size(target.width, target.height), radius)
    }

    ProfileSegmentedTabs {
        id: segmented
        objectName: "profileSegmentedTabs"
        Layout.fillWidth: true
        tabs: view.tabs
        colors: view.colors
    }

    // The tab's page, as tall as all of its rows. Only the part the page's scroll shows holds
    // a view, so cells and rows are made as they scroll into sight, never all at once.
    Item {
        id: page
        readonly property bool gridTab: view.tab === 0 || view.tab === 1
        readonly property QtObject shownModel: [view.tabs.imageModel, view.tabs.videoModel,
                                                view.tabs.documentModel, view.tabs.linkModel][view.tab]
        readonly property real cell: (width - 4) / 3
        readonly property real rowHeight: view.tab === 2 ? 64 : 76
        readonly property int rows: shownModel ? (gridTab ? Math.ceil(grid.count / 3) : list.count) : 0
        readonly property real fullHeight: gridTab ? rows * cell : rows * rowHeight
        // Where the scroll's viewport lies over this page.
        readonly property real shownTop: {
            const s = view.scroller
            if (!s) return 0
            // Read again whenever the page scrolls or changes size.
            void [s.contentY, s.contentHeight, s.height, view.height]
            return Math.max(0, s.contentY - page.mapToItem(s.contentItem, 0, 0).y)
        }
        readonly property real shownHeight: view.scroller ? view.scroller.height : (Window.window ? Window.height : 800)
        readonly property real viewHeight: Math.min(fullHeight, shownHeight)
        readonly property real viewTop: Math.min(shownTop, Math.max(0, fullHeight - viewHeight))
        Layout.fillWidth: true
        Layout.preferredHeight: Math.max(260, grid.visible ? fullHeight + 4 : list.visible ? fullHeight + 16 : 0)

        // The next page of rows once the end comes into sight.
        function more() {
            if (shownModel && shownTop + shownHeight >= fullHeight - 2 * (gridTab ? cell : rowHeight))
                shownModel.showMore()
        }
        onShownTopChanged: more()
        onFullHeightChanged: Qt.callLater(more)
        onShownModelChanged: Qt.callLater(more)

        GridView {
            id: grid
            objectName: "profileMediaGrid"
            x: 2
            y: 2 + page.viewTop
            width: page.width - 4
            height: page.viewHeight
            interactive: false
            visible: page.gridTab && count > 0
            cellWidth: page.cell
            cellHeight: cellWidth
            model: page.gridTab ? page.shownModel : null
            readonly property real wantedY: page.viewTop
            function follow() { if (contentY !== wantedY) contentY = wantedY }
            onWantedYChanged: follow()
            onCountChanged: follow()
            onContentYChanged: Qt.callLater(follow)
            delegate: Item {
                id: cell
                required property var entry
                required property int index
                width: grid.cellWidth
                height: grid.cellHeight
                Rectangle {
                    anchors.fill: parent
                    anchors.margins: 1
                    color: view.tile
                    radius: 8
                    clip: true
                    GlyphIcon {
                        anchors.centerIn: parent
                        visible: picture.status !== Image.Ready
                        glyph: view.tab === 0 ? "broken_image" : "videocam"
                        size: 32
                        tint: view.onSurfaceVariant
                    }
                    Image {
                        id: picture
                        anchors.fill: parent
                        fillMode: Image.PreserveAspectCrop
                        asynchronous: true
                        sourceSize.width: view.decodePx
                        source: view.tab === 0 ? (cell.entry.exists ? "file://" + cell.entry.path : "")
                                               : (cell.entry.thumbnail ? "file://" + cell.entry.thumbnail : "")
                    }
                    Rectangle {
                        visible: view.tab === 1
                        anchors.centerIn: parent
                        width: 36; height: 36; radius: 18
                        color: Qt.rgba(0, 0, 0, 0.45)
                        GlyphIcon { anchors.centerIn: parent; glyph: "play"; size: 22; tint: "white" }
                    }
                    Rectangle {
                        visible: view.tab === 1 && (cell.entry.duration ?? "") !== ""
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        anchors.margins: 4
                        width: durationLabel.implicitWidth + 8
                        height: durationLabel.implicitHeight + 2
                        radius: 4
                        color: Qt.rgba(0, 0, 0, 0.55)
                        Label { id: durationLabel; textFormat: Text.PlainText; anchors.centerIn: parent; text: cell.entry.duration ?? ""; color: "white"; font.pixelSize: 11 }
                    }
                    // The selection overlay: darker over a selected cell, which also has its check mark.
                    Rectangle {
                        anchors.fill: parent
                        visible: view.tabs.selectionMode
                        color: Qt.rgba(0, 0, 0, cell.entry.selected ? 0.35 : 0.12)
                        Rectangle {
                            visible: cell.entry.selected === true
                            anchors.top: parent.top
                            anchors.right: parent.right
                            anchors.margins: 6
                            width: 24; height: 24; radius: 12
                            color: view.primary
                            GlyphIcon { anchors.centerIn: parent; glyph: "check"; size: 16; tint: "white" }
                        }
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    Accessible.role: Accessible.Button
                    Accessible.name: view.tab === 0 ? "Image" : "Video"
                    onClicked: view.tabs.tapItem(view.tab, cell.index)
                    onPressAndHold: view.pressedAt(cell, view.tab, cell.index, 8)
                }
            }
        }
        ListView {
            id: list
            objectName: "profileDocumentList"
            y: 8 + page.viewTop
            width: page.width
            height: page.viewHeight
            interactive: false
            visible: !page.gridTab && count > 0
            model: page.gridTab ? null : page.shownModel
            readonly property real wantedY: page.viewTop
            function follow() { if (contentY !== wantedY) contentY = wantedY }
            onWantedYChanged: follow()
            onCountChanged: follow()
            onContentYChanged: Qt.callLater(follow)
            delegate: ItemDelegate {
                id: row
                required property var entry
                required property int index
                width: list.width
                height: page.rowHeight
                highlighted: view.tab === 2 && entry.selected === true
                Accessible.name: (view.tab === 2 ? entry.title : entry.link) ?? ""
                onClicked: view.tab === 2 ? view.tabs.tapItem(2, index) : view.tabs.openLink(index)
                onPressAndHold: view.pressedAt(row, view.tab, index, 4)
                contentItem: RowLayout {
                    spacing: 12
                    Rectangle {
                        width: 40; height: 40; radius: 20
                        color: Qt.rgba(view.primary.r, view.primary.g, view.primary.b, 0.14)
                        GlyphIcon {
                            anchors.centerIn: parent
                            glyph: view.tab === 3 ? "link" : (view.tabs.selectionMode && row.entry.selected ? "check_circle" : row.entry.icon ?? "insert_drive_file")
                            size: 22
                            tint: view.primary
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            text: (view.tab === 2 ? row.entry.title : row.entry.link) ?? ""
                            color: view.tab === 2 ? view.onSurface : view.primary
                            font.underline: view.tab === 3
                            elide: Text.ElideRight
                            maximumLineCount: view.tab === 2 ? 1 : 2
                            wrapMode: view.tab === 2 ? Text.NoWrap : Text.WrapAnywhere
                        }
                        Label {
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            visible: text !== ""
                            text: row.entry.subtitle ?? ""
                            font.pixelSize: 12
                            color: view.muted
                            elide: Text.ElideRight
                        }
                    }
                }
            }
        }
        // A list still being read is not yet empty.
        BusyIndicator {
            objectName: "mediaTabReading"
            anchors.centerIn: parent
            width: 40
            height: 40
            visible: !grid.visible && !list.visible && view.tabs.reading
            running: visible
        }
        Column {
            anchors.centerIn: parent
            spacing: 8
            visible: !grid.visible && !list.visible && !view.tabs.reading
            GlyphIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                glyph: ["image", "videocam", "insert_drive_file", "link"][view.tab]
                size: 48
                tint: view.muted
            }
            Label {
                textFormat: Text.PlainText
                anchors.horizontalCenter: parent.horizontalCenter
                text: ["No images", "No videos", "No documents", "No links"][view.tab]
                color: view.muted
            }
        }
    }
}
