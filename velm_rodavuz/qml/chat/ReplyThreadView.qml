import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// The thread of one message in a sheet: the message and every reply below it, oldest first,
// as the conversation's bubbles, the switch to the whole chain, and "Open in chat" from each
// bubble's menu. Its handle and header drag it between 0.4 and 0.95 of the window's height.
Popup {
    id: sheet
    objectName: "replyThreadSheet"
    required property QtObject model
    property QtObject colors: null
    readonly property color fill: colors ? colors.surface : "#FFFFFF"
    readonly property color fg: colors ? colors.onSurface : "#1C1B1F"
    readonly property color primary: colors ? colors.primary : "#6750A4"
    readonly property color muted: colors ? colors.outline : "#79747E"
    readonly property real minFraction: 0.4
    readonly property real maxFraction: 0.95
    property real fraction: 0.7

    parent: Overlay.overlay
    modal: true
    focus: true
    // The model says when it is open; a tap outside or Escape dismisses it there.
    Connections {
        target: sheet.model
        function onChanged() {
            if (sheet.model.open && !sheet.visible) {
                sheet.fraction = 0.7
                sheet.open()
            } else if (!sheet.model.open && sheet.visible) {
                sheet.close()
            }
        }
        function onMenuRequested(messageId) {
            openMenu.messageId = messageId
            openMenu.popup()
        }
    }
    readonly property real available: parent ? parent.height : 640
    width: parent ? Math.min(640, parent.width) : 560
    height: available * fraction
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: if (model.open) model.dismiss()
    // Made on demand: the sheet may be made while its model is already open.
    Component.onCompleted: if (sheet.model.open) { sheet.fraction = 0.7; sheet.open() }
    // A sheet fades in and out where it stands: it keeps its size while the user drags it.
    enter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 150 } }
    exit: Transition { NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 150 } }
    // The conversation stays in full view behind the sheet.
    Overlay.modal: Item {}

    // A drag of the handle or header by `dy` pixels down from where it started at `from`.
    function dragTo(from, dy) {
        fraction = Math.max(minFraction, Math.min(maxFraction, from - dy / available))
    }

    background: Rectangle {
        color: sheet.fill
        radius: 20
        Rectangle { anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom; height: 20; color: sheet.fill }
    }

    Menu {
        id: openMenu
        property string messageId: ""
        // A popup takes its theme from the window, not from where it is declared.
        Material.theme: sheet.Material.theme
        MenuItem { text: "Open in chat"; onTriggered: sheet.model.openInChat(openMenu.messageId) }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Item {
            id: header
            objectName: "replyThreadHeader"
            Layout.fillWidth: true
            Layout.preferredHeight: headerColumn.implicitHeight
            DragHandler {
                id: resize
                target: null
                xAxis.enabled: false
                property real from: 0.7
                // The last drag distance: the handler forgets it as it ends.
                property real lastDy: 0
                onActiveChanged: {
                    if (active) {
                        from = sheet.fraction
                        lastDy = 0
                    } else if (lastDy - (from - sheet.minFraction) * sheet.available > 80) {
                        // Dragged on down well past the smallest height: the sheet goes.
                        sheet.model.dismiss()
                    }
                }
                onTranslationChanged: {
                    if (!active) return
                    lastDy = translation.y
                    sheet.dragTo(from, translation.y)
                }
            }
            Column {
                id: headerColumn
                width: parent.width
                Item {
                    width: parent.width
                    height: 24
                    Rectangle { anchors.centerIn: parent; width: 36; height: 4; radius: 2; color: sheet.muted }
                }
                RowLayout {
                    width: parent.width - 24
                    x: 16
                    spacing: 8
                    GlyphIcon { glyph: "forum"; size: 22; tint: sheet.primary }
                    Label { textFormat: Text.PlainText; text: sheet.model.heading; font.pixelSize: 18; font.weight: Font.DemiBold; color: sheet.fg; Layout.fillWidth: true }
                    ToolButton {
                        visible: sheet.model.canSwitch
                        contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "history"; size: 22; tint: sheet.fg } }
                        Accessible.name: sheet.model.switchTip
                        ToolTip.text: sheet.model.switchTip
                        ToolTip.visible: hovered
                        onClicked: sheet.model.toggleFullThread()
                    }
                }
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(sheet.muted.r, sheet.muted.g, sheet.muted.b, 0.3) }
        Label {
            textFormat: Text.PlainText
            visible: sheet.model.emptyText !== ""
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 24
            text: sheet.model.emptyText
            color: sheet.muted
        }
        ListView {
            id: list
            objectName: "replyThreadList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            topMargin: 8
            bottomMargin: 16
            model: sheet.model.bubbles
            delegate: MessageBubble {
                required property QtObject modelData
                bubble: modelData
                listWidth: list.width
            }
        }
    }
}
