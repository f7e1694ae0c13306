import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// The composer's emoji panel: category tabs on top (recent first, then a search tab), the
// grid of the chosen tab, a search bar below. A pick goes to the view-model, which the
// composer follows to put the emoji at the caret.
Rectangle {
    id: panel
    objectName: "emojiPanel"
    required property QtObject emoji
    required property QtObject colors
    readonly property int columns: 7
    readonly property string emojiFont: "Noto Color Emoji"

    color: colors.surface

    Rectangle { width: parent.width; height: 1; color: panel.colors.outline; opacity: 0.2 }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        visible: !panel.emoji.searching

        Row {
            Layout.fillWidth: true
            Layout.preferredHeight: 46
            Repeater {
                model: panel.emoji.categories
                ToolButton {
                    required property var modelData
                    required property int index
                    width: (panel.width) / (panel.emoji.categories.length + 1)
                    height: 46
                    contentItem: Item {
                        GlyphIcon {
                            anchors.centerIn: parent
                            glyph: modelData.glyph
                            size: 22
                            tint: panel.emoji.currentCategory === index ? panel.colors.primary
                                : Qt.rgba(panel.colors.onSurface.r, panel.colors.onSurface.g, panel.colors.onSurface.b, 0.6)
                        }
                    }
                    Accessible.name: modelData.id
                    onClicked: panel.emoji.currentCategory = index
                    Rectangle {
                        visible: panel.emoji.currentCategory === index
                        anchors.bottom: parent.bottom
                        width: parent.width; height: 2
                        color: panel.colors.primary
                    }
                }
            }
            ToolButton {
                width: panel.width / (panel.emoji.categories.length + 1)
                height: 46
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "search"; size: 22; tint: Qt.rgba(panel.colors.onSurface.r, panel.colors.onSurface.g, panel.colors.onSurface.b, 0.6) } }
                Accessible.name: "Search emoji"
                onClicked: panel.emoji.searching = true
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            GridView {
                id: grid
                anchors.fill: parent
                clip: true
                cellWidth: width / panel.columns
                cellHeight: 36 + 4
                model: panel.emoji.shownEmoji
                delegate: EmojiCell { emojiText: modelData; cellWidth: grid.cellWidth }
            }
            Label {
                anchors.centerIn: parent
                visible: panel.emoji.recentEmpty
                text: "No recents yet"
                font.pixelSize: 16
                color: Qt.rgba(panel.colors.onSurface.r, panel.colors.onSurface.g, panel.colors.onSurface.b, 0.6)
            }
        }

        ItemDelegate {
            Layout.fillWidth: true
            Layout.preferredHeight: 40
            text: "Search"
            Accessible.name: "Search"
            onClicked: panel.emoji.searching = true
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        visible: panel.emoji.searching

        RowLayout {
            Layout.fillWidth: true
            ToolButton {
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 22; tint: panel.colors.primary } }
                Accessible.name: "Back"
                onClicked: panel.emoji.searching = false
            }
            TextField {
                id: searchField
                Layout.fillWidth: true
                leftPadding: 16
                rightPadding: 16
                placeholderText: "Search"
                background: null
                Accessible.name: "Search emoji by name"
                text: panel.emoji.query
                onTextEdited: panel.emoji.query = text
                onVisibleChanged: if (visible) forceActiveFocus()
            }
        }
        GridView {
            id: results
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.topMargin: 4
            Layout.bottomMargin: 4
            clip: true
            cellWidth: width / panel.columns
            cellHeight: 36 + 4
            model: panel.emoji.results
            delegate: EmojiCell { emojiText: modelData; cellWidth: results.cellWidth }
        }
    }

    // A long press (or a right click) on an emoji with skin tones offers them above it.
    Popup {
        id: tonePicker
        objectName: "emojiTonePicker"
        property var tones: []
        padding: 4
        modal: false
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        background: Rectangle { color: "white"; radius: 8; border.color: Qt.rgba(0, 0, 0, 0.12) }
        contentItem: Row {
            spacing: 0
            Repeater {
                model: tonePicker.tones
                AbstractButton {
                    required property string modelData
                    width: 40
                    height: 40
                    Accessible.name: panel.emoji.nameOf(modelData) || modelData
                    contentItem: Text {
                        textFormat: Text.PlainText
                        text: parent.modelData
                        font.family: panel.emojiFont
                        font.pixelSize: 28
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Rectangle { color: parent.down ? Qt.rgba(0.5, 0.5, 0.5, 0.2) : "transparent"; radius: 6 }
                    onClicked: {
                        tonePicker.close()
                        panel.emoji.pick(modelData)
                    }
                }
            }
        }
        function offer(cell, tones) {
            tonePicker.tones = tones
            const at = cell.mapToItem(panel, 0, 0)
            const wide = tones.length * 40 + 2 * padding
            x = Math.max(0, Math.min(panel.width - wide, at.x + cell.width / 2 - wide / 2))
            y = Math.max(0, at.y - 40 - 2 * padding - 4)
            open()
        }
    }

    component EmojiCell: AbstractButton {
        id: cell
        required property string modelData
        property string emojiText
        property real cellWidth
        readonly property var tones: panel.emoji.tonesOf(emojiText)
        width: cellWidth
        height: 40
        Accessible.name: panel.emoji.nameOf(emojiText) || emojiText
        ToolTip.visible: hovered
        ToolTip.delay: 600
        ToolTip.text: panel.emoji.nameOf(emojiText)
        contentItem: Text {
            textFormat: Text.PlainText
            text: parent.emojiText
            font.family: panel.emojiFont
            font.pixelSize: 28
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            color: cell.down ? Qt.rgba(0.5, 0.5, 0.5, 0.2) : "transparent"
            radius: 6
            // The corner mark of an emoji that has skin tones.
            Canvas {
                objectName: "skinToneIndicator"
                visible: cell.tones.length > 0
                width: 6
                height: 6
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: 3
                onPaint: {
                    const ctx = getContext("2d")
                    ctx.fillStyle = "grey"
                    ctx.beginPath()
                    ctx.moveTo(width, 0)
                    ctx.lineTo(width, height)
                    ctx.lineTo(0, height)
                    ctx.closePath()
                    ctx.fill()
                }
            }
        }
        onClicked: panel.emoji.pick(emojiText)
        onPressAndHold: if (tones.length > 0) tonePicker.offer(cell, tones)
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.RightButton
            enabled: cell.tones.length > 0
            onClicked: tonePicker.offer(cell, cell.tones)
        }
    }
}
