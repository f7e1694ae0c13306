import QtQuick
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import "../components"

// The composer's sticker panel: the handle, the tray (recents, one tab per pack, then the
// import button) and the chosen tab's grid of four columns. A tap sends the sticker and the
// panel stays; a long press on one of the user's own stickers asks to delete it.
Rectangle {
    id: panel
    required property QtObject stickers
    required property QtObject panels
    required property QtObject colors
    readonly property color faint: Qt.rgba(colors.onSurface.r, colors.onSurface.g, colors.onSurface.b, 0.6)

    color: colors.surface
    Component.onCompleted: stickers.open()
    Component.onDestruction: stickers.close()

    Rectangle { width: parent.width; height: 1; color: panel.colors.outline; opacity: 0.2 }

    PanelDragArea { anchors.fill: parent; panels: panel.panels; Accessible.name: "Sticker panel" }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        PanelHandle { Layout.fillWidth: true; panels: panel.panels; colors: panel.colors }

        Label {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: panel.stickers.packsState === "error"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap
            text: panel.stickers.notice
            color: panel.faint
        }
        BusyIndicator {
            Layout.alignment: Qt.AlignCenter
            visible: panel.stickers.packsState === "loading"
            running: visible
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: 38
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            visible: panel.stickers.packsState === "ready"
            spacing: 4

            ListView {
                Layout.fillWidth: true
                Layout.preferredHeight: 34
                orientation: ListView.Horizontal
                spacing: 4
                clip: true
                model: panel.stickers.tabs
                delegate: AbstractButton {
                    id: tab
                    required property var modelData
                    required property int index
                    width: 34; height: 34
                    Accessible.name: index === 0 ? "Recent stickers" : modelData.name
                    onClicked: panel.stickers.selectTab(modelData.key)
                    background: Rectangle {
                        radius: 8
                        color: tab.modelData.selected
                               ? Qt.rgba(panel.colors.primary.r, panel.colors.primary.g, panel.colors.primary.b, 0.15)
                               : "transparent"
                        Behavior on color { ColorAnimation { duration: 150 } }
                    }
                    contentItem: Item {
                        GlyphIcon {
                            anchors.centerIn: parent
                            visible: tab.modelData.trayIcon === ""
                            glyph: tab.index === 0 ? "schedule" : "collections"
                            size: 22
                            tint: tab.modelData.selected ? panel.colors.primary : panel.faint
                        }
                        Image {
                            anchors.fill: parent
                            anchors.margins: 4
                            visible: tab.modelData.trayIcon !== ""
                            source: tab.modelData.trayIcon
                            fillMode: Image.PreserveAspectFit
                            asynchronous: true
                        }
                    }
                }
            }
            Rectangle { Layout.preferredWidth: 1; Layout.preferredHeight: 22; color: panel.colors.outline; opacity: 0.4 }
            ToolButton {
                Layout.preferredWidth: 38
                Layout.preferredHeight: 38
                Accessible.name: "Import stickers"
                ToolTip.visible: hovered
                ToolTip.text: "Import stickers"
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "file_upload"; size: 22; tint: panel.faint } }
                onClicked: importDialog.open()
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: panel.stickers.packsState === "ready"

            GridView {
                id: grid
                anchors.fill: parent
                anchors.margins: 4
                clip: true
                visible: panel.stickers.gridState === "ready"
                cellWidth: width / 4
                cellHeight: cellWidth
                model: panel.stickers.stickers
                delegate: AbstractButton {
                    id: cell
                    required property var modelData
                    required property int index
                    width: grid.cellWidth
                    height: grid.cellHeight
                    Accessible.name: "Sticker " + (index + 1)
                    onClicked: panel.stickers.tap(index)
                    onPressAndHold: panel.stickers.longPress(index)
                    contentItem: Item {
                        Image {
                            id: picture
                            anchors.fill: parent
                            anchors.margins: 8
                            source: cell.modelData.source
                            fillMode: Image.PreserveAspectFit
                            asynchronous: true
                            sourceSize.width: 256
                            sourceSize.height: 256
                        }
                        GlyphIcon {
                            anchors.centerIn: parent
                            visible: picture.status === Image.Error
                            glyph: "broken_image"
                            size: 28
                            tint: panel.faint
                        }
                    }
                    background: Rectangle {
                        radius: 8
                        color: cell.pressed ? Qt.rgba(panel.colors.onSurface.r, panel.colors.onSurface.g, panel.colors.onSurface.b, 0.08)
                                            : "transparent"
                    }
                }
            }
            Label {
                textFormat: Text.PlainText
                anchors.centerIn: parent
                width: parent.width - 32
                visible: panel.stickers.gridState === "empty" || panel.stickers.gridState === "error"
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: panel.stickers.notice
                color: panel.faint
            }
            BusyIndicator {
                anchors.centerIn: parent
                visible: panel.stickers.gridState === "loading"
                running: visible
            }
        }
    }

    FileDialog {
        id: importDialog
        title: "Import stickers"
        fileMode: FileDialog.OpenFiles
        nameFilters: ["Stickers (*.webp)"]
        onAccepted: panel.stickers.importFiles(selectedFiles)
    }
}
