import QtQuick
import "../components"
import QtQuick.Controls
import QtQuick.Controls.Material

// The full emoji sheet of the message menu's "+": the composer's emoji panel, 440 high and
// lifted above the keyboard; a pick closes it and reacts with that emoji.
Popup {
    id: sheet
    objectName: "reactionEmojiSheet"
    required property QtObject model
    property QtObject colors: null
    readonly property color fill: colors ? colors.surface : "#FFFFFF"
    readonly property color handle: colors ? colors.outline : "#79747E"
    readonly property real keyboardInset: Qt.inputMethod.visible ? Qt.inputMethod.keyboardRectangle.height : 0

    parent: Overlay.overlay
    modal: true
    Overlay.modal: ModalVeil {}
    focus: true
    Connections {
        target: sheet.model
        function onChanged() {
            if (sheet.model.open && !sheet.visible) sheet.open()
            else if (!sheet.model.open && sheet.visible) sheet.close()
        }
    }
    onClosed: if (model.open) model.dismiss()
    // Made on demand: the sheet may be made while its model is already open.
    Component.onCompleted: if (sheet.model.open) sheet.open()
    width: parent ? Math.min(560, parent.width) : 560
    x: parent ? (parent.width - width) / 2 : 0
    height: Math.min(parent ? parent.height : 10000, sheet.model.sheetHeight + 24 + keyboardInset)
    y: parent ? parent.height - height : 0
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    background: Rectangle {
        color: sheet.fill
        radius: 16
        Rectangle { anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom; height: 16; color: sheet.fill }
    }

    Rectangle {
        anchors.horizontalCenter: parent.horizontalCenter
        y: 10
        width: 40; height: 4; radius: 2
        color: sheet.handle
    }

    Loader {
        y: 24
        width: parent.width
        height: parent.height - 24 - sheet.keyboardInset
        active: sheet.visible && sheet.colors !== null
        sourceComponent: EmojiPanel {
            emoji: sheet.model.emoji
            colors: sheet.colors
        }
    }
}
