import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import "../components"

// The message context menu over the conversation: a dark veil with the pressed bubble cut
// out, the panel of entries on the side away from the bubble (info and star beside them,
// the quick reactions under them) and, for an own recent text, the edit pill.
Item {
    id: overlay
    objectName: "messageContextMenu"
    required property QtObject menu
    property QtObject colors: null
    readonly property bool dark: colors ? colors.dark : false
    readonly property color panelColor: colors ? colors.surfaceContainer : "#F3EDF7"
    readonly property color textColor: colors ? colors.onSurface : "#1C1B1F"
    readonly property color errorColor: colors ? colors.error : "#B3261E"
    // Where this layer stands in the window: the menu's places are window coordinates.
    property real originX: 0
    property real originY: 0
    readonly property rect hole: Qt.rect(menu.hole.x - originX, menu.hole.y - originY, menu.hole.width, menu.hole.height)
    function follow() {
        const p = overlay.mapToItem(null, 0, 0)
        originX = p.x
        originY = p.y
        veil.requestPaint()
    }

    anchors.fill: parent
    visible: menu.open
    z: 1000

    Canvas {
        id: veil
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.fillStyle = Qt.rgba(0, 0, 0, 0.78)
            ctx.beginPath()
            ctx.rect(0, 0, width, height)
            // The hole takes the pressed bubble's own corners.
            const h = overlay.hole, m = overlay.menu
            const limit = Math.min(h.width, h.height) / 2
            const tl = Math.min(m.holeTopLeft, limit), tr = Math.min(m.holeTopRight, limit)
            const bl = Math.min(m.holeBottomLeft, limit), br = Math.min(m.holeBottomRight, limit)
            ctx.moveTo(h.x + tl, h.y)
            ctx.lineTo(h.x + h.width - tr, h.y)
            ctx.arcTo(h.x + h.width, h.y, h.x + h.width, h.y + tr, tr)
            ctx.lineTo(h.x + h.width, h.y + h.height - br)
            ctx.arcTo(h.x + h.width, h.y + h.height, h.x + h.width - br, h.y + h.height, br)
            ctx.lineTo(h.x + bl, h.y + h.height)
            ctx.arcTo(h.x, h.y + h.height, h.x, h.y + h.height - bl, bl)
            ctx.lineTo(h.x, h.y + tl)
            ctx.arcTo(h.x, h.y, h.x + tl, h.y, tl)
            ctx.closePath()
            ctx.fillRule = Qt.OddEvenFill
            ctx.fill()
        }
        Connections {
            target: overlay.menu
            function onChanged() { overlay.follow() }
        }
        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        enabled: overlay.visible
        Accessible.role: Accessible.Button
        Accessible.name: "Close the message menu"
        onClicked: overlay.menu.dismiss()
    }

    Rectangle {
        id: pill
        objectName: "editPill"
        visible: overlay.menu.showEdit
        x: overlay.menu.isMe ? overlay.hole.x + overlay.hole.width - width : overlay.hole.x
        y: overlay.menu.pillTop - overlay.originY
        width: pillRow.implicitWidth + 28
        height: 38
        radius: 20
        color: overlay.dark ? "#FFC107" : "#FF8F00"
        Row {
            id: pillRow
            anchors.centerIn: parent
            spacing: 6
            GlyphIcon { anchors.verticalCenter: parent.verticalCenter; glyph: "edit"; size: 18; tint: "black" }
            Text { anchors.verticalCenter: parent.verticalCenter; text: "Edit"; font.pixelSize: 14; font.bold: true; color: "black" }
            Text {
                textFormat: Text.PlainText
                visible: overlay.menu.editHint !== ""
                anchors.verticalCenter: parent.verticalCenter
                text: "· " + overlay.menu.editHint
                font.pixelSize: 12
                font.weight: Font.Medium
                color: Qt.rgba(0, 0, 0, 0.8)
            }
        }
        Clickable {
            anchors.fill: parent
            tapHandled: true
            accessibleName: "Edit" + (overlay.menu.editHint !== "" ? " · " + overlay.menu.editHint : "")
            onTapped: overlay.menu.edit()
        }
    }

    Rectangle {
        id: panel
        objectName: "messageMenuPanel"
        readonly property bool side: overlay.menu.showInfo || overlay.menu.showStar
        readonly property real reactionsHeight: overlay.menu.showReactions ? 49 : 0
        // Never past the layer's edges: in a short window the entries scroll and the quick
        // reactions stay whole at the bottom.
        width: Math.max(0, Math.min(240, overlay.width - 16))
        height: Math.max(0, Math.min(entriesRow.implicitHeight + reactionsHeight, overlay.height - 16))
        x: overlay.menu.isMe ? 8 : overlay.width - width - 8
        y: Math.max(8, Math.min(overlay.menu.panelTop - overlay.originY, overlay.height - height - 8))
        radius: 8
        color: Qt.rgba(overlay.panelColor.r, overlay.panelColor.g, overlay.panelColor.b, 0.92)
        border.color: Qt.rgba(0, 0, 0, 0.12)
        MouseArea { anchors.fill: parent; Accessible.name: "Message menu" }

        Column {
            id: panelColumn
            width: parent.width
            Flickable {
                id: entries
                objectName: "messageMenuEntries"
                width: parent.width
                height: Math.max(0, panel.height - panel.reactionsHeight)
                contentHeight: entriesRow.implicitHeight
                interactive: contentHeight > height
                clip: true
                flickableDirection: Flickable.VerticalFlick
                boundsBehavior: Flickable.StopAtBounds
                Row {
                    id: entriesRow
                    width: entries.width
                    Column {
                        id: itemList
                        width: parent.width - (panel.side ? 47 : 0)
                        Repeater {
                            model: overlay.menu.items
                            delegate: Item {
                                id: entry
                                required property var modelData
                                objectName: "menuItem_" + modelData.key
                                width: itemList.width
                                height: 48
                                readonly property color tint: modelData.destructive ? overlay.errorColor : overlay.textColor
                                Row {
                                    x: 16
                                    anchors.verticalCenter: parent.verticalCenter
                                    spacing: 12
                                    GlyphIcon { anchors.verticalCenter: parent.verticalCenter; glyph: entry.modelData.glyph; size: 20; tint: entry.tint }
                                    Text {
                                        textFormat: Text.PlainText
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: entry.modelData.label
                                        font.pixelSize: entry.modelData.fontSize
                                        color: entry.tint
                                    }
                                }
                                Clickable {
                                    anchors.fill: parent
                                    tapHandled: true
                                    accessibleName: entry.modelData.label
                                    onTapped: overlay.menu.choose(entry.modelData.key)
                                }
                            }
                        }
                    }
                    Rectangle {
                        visible: panel.side
                        width: 1
                        height: itemList.height
                        color: Qt.rgba(overlay.textColor.r, overlay.textColor.g, overlay.textColor.b, 0.12)
                    }
                    Column {
                        visible: panel.side
                        width: 46
                        Item {
                            visible: overlay.menu.showInfo
                            width: 46
                            height: 48
                            GlyphIcon { anchors.centerIn: parent; glyph: "info"; size: 22; tint: Qt.rgba(overlay.textColor.r, overlay.textColor.g, overlay.textColor.b, 0.55) }
                            Clickable { anchors.fill: parent; tapHandled: true; accessibleName: "Message info"; onTapped: overlay.menu.choose("message_info") }
                        }
                        Rectangle {
                            visible: overlay.menu.showInfo && overlay.menu.showStar
                            width: 46
                            height: 1
                            color: Qt.rgba(overlay.textColor.r, overlay.textColor.g, overlay.textColor.b, 0.12)
                        }
                        Item {
                            visible: overlay.menu.showStar
                            objectName: "menuStar"
                            width: 46
                            height: 48
                            GlyphIcon {
                                anchors.centerIn: parent
                                glyph: overlay.menu.starred ? "star" : "star_border"
                                size: 22
                                tint: overlay.menu.starred ? "#FFB300" : Qt.rgba(overlay.textColor.r, overlay.textColor.g, overlay.textColor.b, 0.55)
                            }
                            Clickable {
                                anchors.fill: parent
                                tapHandled: true
                                accessibleName: overlay.menu.starred ? "Unstar" : "Star"
                                onTapped: overlay.menu.choose("star")
                            }
                        }
                    }
                }
            }
            Rectangle {
                visible: overlay.menu.showReactions
                width: parent.width
                height: 1
                color: Qt.rgba(overlay.textColor.r, overlay.textColor.g, overlay.textColor.b, 0.12)
            }
            // The quick reactions scroll sideways beside the "+" of the full emoji sheet.
            Item {
                objectName: "quickReactionRow"
                visible: overlay.menu.showReactions
                width: parent.width
                height: visible ? 48 : 0
                Flickable {
                    id: quickList
                    width: parent.width - (plus.visible ? plus.width + 8 + 8 : 0)
                    height: 48
                    contentWidth: quickRow.implicitWidth + 16
                    clip: true
                    flickableDirection: Flickable.HorizontalFlick
                    Row {
                        id: quickRow
                        x: 8
                        height: 48
                        spacing: 2
                        Repeater {
                            model: overlay.menu.quickEmoji
                            delegate: Item {
                                id: quick
                                required property string modelData
                                width: 38
                                height: 48
                                Text { textFormat: Text.PlainText; anchors.centerIn: parent; text: quick.modelData; font.family: "Noto Color Emoji"; font.pixelSize: 24 }
                                Clickable {
                                    anchors.fill: parent
                                    tapHandled: true
                                    accessibleName: "React with " + quick.modelData
                                    onTapped: overlay.menu.react(quick.modelData)
                                }
                            }
                        }
                    }
                }
                Rectangle {
                    id: plus
                    objectName: "moreReactions"
                    visible: overlay.menu.showMoreReactions
                    anchors.right: parent.right
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    width: 32
                    height: 32
                    radius: 16
                    readonly property color ring: overlay.colors ? overlay.colors.outline : "#79747E"
                    color: Qt.rgba(ring.r, ring.g, ring.b, 0.3)
                    GlyphIcon { anchors.centerIn: parent; glyph: "add"; size: 20; tint: overlay.textColor }
                    Clickable {
                        anchors.fill: parent
                        tapHandled: plus.visible
                        accessibleName: "More reactions"
                        onTapped: overlay.menu.moreReactions()
                    }
                }
            }
        }
    }
}
