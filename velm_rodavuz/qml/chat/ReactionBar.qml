import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import "../components"

// The reaction chips under a bubble: one per emoji with its count above one, the user's
// own marked. The user's own lone reaction opens a small picker to change or take it back;
// any other chip opens the screen's sheet of who reacted.
Item {
    id: bar
    required property QtObject bubble
    readonly property var chips: bubble.reactionChips
    readonly property var pickerEmoji: bubble.reactionPickerEmoji
    visible: chips.length > 0
    implicitHeight: visible ? flow.implicitHeight - 6 : 0
    implicitWidth: flow.implicitWidth

    Flow {
        id: flow
        y: -6
        width: bar.width
        spacing: 4
        layoutDirection: bar.bubble.isMe ? Qt.RightToLeft : Qt.LeftToRight
        Repeater {
            model: bar.chips
            delegate: Rectangle {
                id: chip
                required property var modelData
                objectName: "reactionChip_" + modelData.emoji
                // A reaction is whatever text its sender sealed: a long one is cut short so
                // the chip never passes the bubble's column.
                width: Math.min(chipRow.implicitWidth + 14, bar.width)
                height: 26
                radius: 12
                color: modelData.fill
                border.width: modelData.mine ? 1.5 : 0
                border.color: modelData.border
                Row {
                    id: chipRow
                    anchors.centerIn: parent
                    spacing: 3
                    Text {
                        textFormat: Text.PlainText
                        width: Math.min(implicitWidth, Math.max(0, bar.width - 14 - (countLabel.visible ? countLabel.implicitWidth + chipRow.spacing : 0)))
                        elide: Text.ElideRight
                        anchors.verticalCenter: parent.verticalCenter
                        text: chip.modelData.emoji
                        font.family: "Noto Color Emoji"
                        font.pixelSize: 14
                    }
                    Text {
                        id: countLabel
                        textFormat: Text.PlainText
                        visible: chip.modelData.count !== ""
                        anchors.verticalCenter: parent.verticalCenter
                        text: chip.modelData.count
                        font.pixelSize: 12
                        color: chip.modelData.countColor
                    }
                }
                Clickable {
                    anchors.fill: parent
                    tapUpHandled: true
                    accessibleName: chip.modelData.emoji + (chip.modelData.count !== "" ? " " + chip.modelData.count : "")
                    onTappedUp: (x, y) => {
                        if (chip.modelData.editable) {
                            const p = chip.mapToItem(null, x, y)
                            picker.showAt(p.x, p.y, chip.modelData.emoji)
                        } else if (bar.bubble.canShowReactors) {
                            bar.bubble.showWhoReacted()
                        }
                    }
                }
            }
        }
    }

    Popup {
        id: picker
        objectName: "reactionPicker"
        property string current: ""
        readonly property bool custom: current !== "" && bar.pickerEmoji.indexOf(current) < 0
        parent: Overlay.overlay
        padding: 4
        width: custom ? 332 : 280
        height: 48
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        function showAt(tapX, tapY, emoji) {
            current = emoji
            const w = (emoji !== "" && bar.pickerEmoji.indexOf(emoji) < 0) ? 332 : 280
            const screenWidth = parent ? parent.width : 800
            let left = tapX - w / 2
            let top = tapY - 44 - 4
            if (left < 8) left = 8
            if (left + w > screenWidth - 8) left = screenWidth - w - 8
            if (top < 8) top = tapY + 8
            x = left
            y = top
            open()
        }
        background: Rectangle { radius: 24; color: Material.background; border.color: Qt.rgba(0, 0, 0, 0.15) }
        contentItem: Row {
            spacing: 2
            Repeater {
                model: picker.custom ? bar.pickerEmoji.concat([picker.current]) : bar.pickerEmoji
                delegate: Rectangle {
                    id: pick
                    required property string modelData
                    required property int index
                    width: 40
                    height: 40
                    radius: 8
                    color: modelData === picker.current ? Qt.rgba(Material.accent.r, Material.accent.g, Material.accent.b, 0.2) : "transparent"
                    border.width: index === 6 ? 1.5 : 0
                    border.color: Material.accent
                    Text { textFormat: Text.PlainText; anchors.centerIn: parent; text: pick.modelData; font.family: "Noto Color Emoji"; font.pixelSize: 24 }
                    Clickable {
                        anchors.fill: parent
                        tapHandled: true
                        accessibleName: "React with " + pick.modelData
                        onTapped: {
                            picker.close()
                            bar.bubble.react(pick.modelData)
                        }
                    }
                }
            }
        }
    }
}
