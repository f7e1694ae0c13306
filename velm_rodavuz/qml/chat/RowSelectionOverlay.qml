import QtQuick
import QtQuick.Controls.Material

// Over one row while messages are selected: a tint when picked, the leading check box, and
// a tap anywhere on the row that picks or drops it. The bubble below takes no input.
Item {
    id: overlay
    required property QtObject selection
    required property string messageId
    required property bool selectable
    property color tint: "#6750A4"
    readonly property bool picked: selection.selectedIds.indexOf(messageId) >= 0
    visible: selection.active && selectable

    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(overlay.tint.r, overlay.tint.g, overlay.tint.b, 0.14)
        visible: overlay.picked
    }
    CheckBox {
        objectName: "rowCheckBox"
        x: -40
        anchors.verticalCenter: parent.verticalCenter
        checked: overlay.picked
        Accessible.name: "Select message"
        onClicked: overlay.selection.toggle(overlay.messageId)
    }
    MouseArea {
        anchors.fill: parent
        enabled: overlay.visible
        Accessible.name: overlay.picked ? "Deselect message" : "Select message"
        onClicked: overlay.selection.toggle(overlay.messageId)
    }
}
