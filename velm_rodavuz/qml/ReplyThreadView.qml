import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The thread of one message in a sheet: the message and every reply below it, oldest first,
// the switch to the whole chain, and "Open in chat" on each bubble.
Popup {
    id: sheet
    objectName: "replyThreadSheet"
    required property QtObject model
    property QtObject colors: null
    readonly property color fill: colors ? colors.surface : "#FFFFFF"
    readonly property color fg: colors ? colors.onSurface : "#1C1B1F"
    readonly property color primary: colors ? colors.primary : "#6750A4"
    readonly property color muted: colors ? colors.outline : "#79747E"

    parent: Overlay.overlay
    modal: true
    focus: true
    // The model says when it is open; a tap outside or Escape dismisses it there.
    Connections {
        target: sheet.model
        function onChanged() {
            if (sheet.model.open && !sheet.visible) sheet.open()
            else if (!sheet.model.open && sheet.visible) sheet.close()
        }
    }
    width: parent ? Math.min(640, parent.width) : 560
    height: parent ? parent.height * 0.7 : 480
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: if (model.open) model.dismiss()

    background: Rectangle {
        color: sheet.fill
        radius: 20
        Rectangle { anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom; height: 20; color: sheet.fill }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Rectangle { Layout.alignment: Qt.AlignHCenter; Layout.topMargin: 10; width: 36; height: 4; radius: 2; color: sheet.muted }
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 8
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
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 2
            topMargin: 8
            bottomMargin: 16
            model: sheet.model.rows
            delegate: Item {
                id: row
                required property var modelData
                width: list.width
                height: bubble.height + (modelData.joinsNext ? 2 : 8)
                Rectangle {
                    id: bubble
                    x: row.modelData.isMe ? row.width - width - 12 : 12
                    width: Math.min(content.implicitWidth + 24, row.width * 0.78)
                    height: content.implicitHeight + 16
                    radius: 16
                    color: row.modelData.isMe ? sheet.primary : (sheet.colors ? sheet.colors.surfaceContainer : "#F3EDF7")
                    readonly property color ink: row.modelData.isMe ? (sheet.colors ? sheet.colors.onPrimary : "white") : sheet.fg
                    Column {
                        id: content
                        x: 12
                        y: 8
                        width: bubble.width - 24
                        spacing: 2
                        Label { textFormat: Text.PlainText; visible: row.modelData.sender !== ""; text: row.modelData.sender; font.pixelSize: 12; font.weight: Font.DemiBold; color: bubble.ink }
                        Row {
                            visible: row.modelData.quoted !== ""
                            spacing: 4
                            opacity: 0.75
                            GlyphIcon { glyph: "reply"; size: 12; tint: bubble.ink; anchors.verticalCenter: parent.verticalCenter }
                            Label { textFormat: Text.PlainText; text: row.modelData.quoted; font.pixelSize: 11; font.italic: true; color: bubble.ink }
                        }
                        Label { textFormat: Text.PlainText; width: Math.min(implicitWidth, row.width * 0.78 - 24); text: row.modelData.text; wrapMode: Text.Wrap; color: bubble.ink }
                    }
                    MouseArea {
                        anchors.fill: parent
                        acceptedButtons: Qt.LeftButton | Qt.RightButton
                        Accessible.name: "Message actions"
                        onClicked: openMenu.popup()
                    }
                    Menu {
                        id: openMenu
                        // A popup takes its theme from the window, not from where it is declared.
                        Material.theme: parent ? parent.Material.theme : Material.Light
                        MenuItem { text: "Open in chat"; onTriggered: sheet.model.openInChat(row.modelData.id) }
                    }
                }
            }
        }
    }
}
