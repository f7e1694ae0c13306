import QtQuick

// The strip above the attachment and sticker panels: a tap closes them, a vertical drag
// resizes them (a fling up expands, a fling down closes).
Item {
    id: handle
    required property QtObject panels
    required property QtObject colors
    height: 14
    width: parent ? parent.width : 0

    Rectangle {
        anchors.centerIn: parent
        width: 36; height: 4; radius: 2
        color: handle.panels.panelDragging ? Qt.rgba(handle.colors.onSurface.r, handle.colors.onSurface.g, handle.colors.onSurface.b, 0.85 * 0.6)
                                           : handle.colors.outline
        Behavior on color { ColorAnimation { duration: 120 } }
    }
    PanelDragArea {
        anchors.fill: parent
        anchors.topMargin: -9
        anchors.bottomMargin: -9
        panels: handle.panels
        onTapped: handle.panels.hideAttachmentMenu()
        Accessible.name: "Close panel"
    }
}
