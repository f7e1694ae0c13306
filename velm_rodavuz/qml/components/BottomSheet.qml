import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A modal sheet along the bottom of the window, which it dims: rounded top corners and a
// drag handle above its content.
Popup {
    id: sheet
    objectName: "bottomSheet"
    property QtObject colors: null
    default property alias content: column.data
    readonly property color fill: colors ? colors.surface : "#FFFFFF"
    readonly property color handle: colors ? colors.outline : "#79747E"

    parent: Overlay.overlay
    modal: true
    Overlay.modal: ModalVeil {}
    // Escape reaches the open sheet.
    focus: true
    width: parent ? Math.min(560, parent.width) : 560
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    height: column.implicitHeight + 36
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    background: Rectangle {
        color: sheet.fill
        radius: 16
        // Only the top corners are round.
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 16
            color: sheet.fill
        }
    }

    Rectangle {
        anchors.horizontalCenter: parent.horizontalCenter
        y: 10
        width: 40
        height: 4
        radius: 2
        color: sheet.handle
    }
    Column {
        id: column
        y: 24
        width: parent.width
    }
}
