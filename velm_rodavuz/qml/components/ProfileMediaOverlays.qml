import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// What the media tabs draw over their whole page: the selection bar at the bottom, the
// item menu over a dimmed page with a window around the pressed item, and the gallery.
Item {
    id: overlays
    objectName: "profileMediaOverlays"
    required property QtObject tabs
    property QtObject colors: null
    readonly property color errorColor: colors ? colors.error : "#B3261E"
    readonly property color onSurface: colors ? colors.onSurface : "#1C1B1F"
    readonly property color containerHigh: colors ? colors.surfaceContainerHighest : "#ECE6F0"
    readonly property color container: colors ? colors.surfaceContainer : "#F3EDF7"
    readonly property color outlineVariant: colors ? colors.outline : "#CAC4D0"
    readonly property var menu: tabs.menu

    // An icon above its label; dimmed and inert without an action.
    component GalleryStyleActionButton: Item {
        id: button
        property string glyph
        property string label
        property bool active: true
        signal activated()
        implicitWidth: 72
        implicitHeight: 60
        opacity: active ? 1 : 0.38
        Column {
            anchors.centerIn: parent
            spacing: 4
            GlyphIcon { anchors.horizontalCenter: parent.horizontalCenter; glyph: button.glyph; size: 28; tint: "white" }
            Label { textFormat: Text.PlainText; anchors.horizontalCenter: parent.horizontalCenter; text: button.label; color: "white"; font.pixelSize: 12 }
        }
        Clickable { anchors.fill: parent; tapHandled: button.active; accessibleName: button.label; onTapped: button.activated() }
    }

    // The selection bar of the images, videos and documents tabs.
    Column {
        objectName: "profileMediaSelectionBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        visible: overlays.tabs.selectionBarShown
        Rectangle {
            width: parent.width
            height: 52
            color: overlays.containerHigh
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 4
                anchors.rightMargin: 8
                ToolButton {
                    enabled: !overlays.tabs.busy
                    contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: 22; tint: overlays.onSurface } }
                    Accessible.name: "Cancel"
                    ToolTip.text: "Cancel"
                    ToolTip.visible: hovered
                    onClicked: overlays.tabs.clearSelection()
                }
                Label {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: overlays.tabs.selectedCount + " selected"
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                    color: overlays.onSurface
                }
                Button {
                    flat: true
                    text: "Select all"
                    enabled: !overlays.tabs.busy && overlays.tabs.availableCount !== 0
                    onClicked: overlays.tabs.selectAll()
                }
            }
        }
        Rectangle {
            width: parent.width
            height: 84
            gradient: Gradient {
                GradientStop { position: 0.0; color: "transparent" }
                GradientStop { position: 0.45; color: Qt.rgba(0, 0, 0, 0.5) }
                GradientStop { position: 1.0; color: Qt.rgba(0, 0, 0, 0.92) }
            }
            Row {
                anchors.centerIn: parent
                spacing: 24
                GalleryStyleActionButton {
                    glyph: "download"; label: "Save"
                    active: !overlays.tabs.busy && overlays.tabs.selectedCount > 0
                    onActivated: overlays.tabs.saveSelected()
                }
                GalleryStyleActionButton {
                    glyph: "delete"; label: "Delete"
                    active: !overlays.tabs.busy && overlays.tabs.selectedCount > 0
                    onActivated: overlays.tabs.deleteSelected()
                }
            }
        }
    }

    // The item menu: the page dimmed except a rounded window around the pressed item.
    Item {
        objectName: "galleryItemActionSheet"
        anchors.fill: parent
        visible: overlays.menu.open === true
        z: 4
        Canvas {
            id: veil
            anchors.fill: parent
            readonly property var hole: overlays.menu.hole ?? null
            readonly property real holeRadius: overlays.menu.radius ?? 8
            onHoleChanged: requestPaint()
            onWidthChanged: requestPaint()
            onHeightChanged: requestPaint()
            onVisibleChanged: requestPaint()
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                ctx.fillStyle = Qt.rgba(0, 0, 0, 0.55)
                ctx.fillRect(0, 0, width, height)
                if (hole) {
                    ctx.globalCompositeOperation = "destination-out"
                    ctx.fillStyle = "black"
                    ctx.beginPath()
                    ctx.roundedRect(hole.x, hole.y, hole.width, hole.height, holeRadius, holeRadius)
                    ctx.fill()
                    ctx.globalCompositeOperation = "source-over"
                }
            }
        }
        MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons; onClicked: overlays.tabs.closeMenu(); onWheel: wheel => wheel.accepted = true }
        Rectangle {
            x: overlays.menu.x ?? 0
            y: overlays.menu.y ?? 0
            width: overlays.menu.width ?? 260
            height: overlays.menu.height ?? 0
            radius: 12
            color: Qt.rgba(overlays.container.r, overlays.container.g, overlays.container.b, 0.98)
            layer.enabled: true
            Column {
                anchors.fill: parent
                anchors.topMargin: 8
                anchors.bottomMargin: 8
                Repeater {
                    model: overlays.menu.entries ?? []
                    delegate: Column {
                        id: entryRow
                        required property var modelData
                        required property int index
                        readonly property var entries: overlays.menu.entries ?? []
                        readonly property bool firstDestructive: modelData.destructive && index > 0 && !entries[index - 1].destructive
                        width: parent.width
                        Rectangle {
                            visible: entryRow.firstDestructive
                            width: parent.width
                            height: 1
                            color: Qt.rgba(overlays.outlineVariant.r, overlays.outlineVariant.g, overlays.outlineVariant.b, 0.4)
                        }
                        ItemDelegate {
                            width: parent.width
                            height: 48
                            leftPadding: 16
                            rightPadding: 16
                            Accessible.name: entryRow.modelData.label
                            onClicked: overlays.tabs.chooseMenuEntry(entryRow.index)
                            contentItem: Row {
                                spacing: 14
                                GlyphIcon {
                                    anchors.verticalCenter: parent.verticalCenter
                                    glyph: entryRow.modelData.icon
                                    size: 20
                                    tint: entryRow.modelData.destructive ? overlays.errorColor : overlays.onSurface
                                }
                                Label {
                                    textFormat: Text.PlainText
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: entryRow.modelData.label
                                    font.pixelSize: 14
                                    color: entryRow.modelData.destructive ? overlays.errorColor : overlays.onSurface
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    MediaGalleryView { anchors.fill: parent; z: 5; gallery: overlays.tabs.gallery }
}
