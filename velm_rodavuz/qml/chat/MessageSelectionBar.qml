import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// The header while messages are selected: cancel, the count, forward and delete for me.
Rectangle {
    id: bar
    objectName: "messageSelectionBar"
    required property QtObject selection
    property QtObject colors: null
    readonly property color fg: colors ? colors.onSurface : "#1C1B1F"
    color: colors ? colors.surfaceContainer : "#F3EDF7"
    visible: selection.active

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 4
        anchors.rightMargin: 8
        spacing: 8
        ToolButton {
            contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: 22; tint: bar.fg } }
            Accessible.name: "Cancel"
            ToolTip.text: "Cancel"
            ToolTip.visible: hovered
            onClicked: bar.selection.exit()
        }
        Label {
            textFormat: Text.PlainText
            objectName: "selectionTitle"
            text: bar.selection.title
            font.pixelSize: 18
            color: bar.fg
            Layout.fillWidth: true
        }
        ToolButton {
            objectName: "selectionForward"
            enabled: bar.selection.count > 0
            contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "forward"; size: 22; tint: bar.fg; opacity: parent.parent.enabled ? 1 : 0.4 } }
            Accessible.name: "Forward"
            ToolTip.text: "Forward"
            ToolTip.visible: hovered
            onClicked: bar.selection.forwardSelected()
        }
        ToolButton {
            objectName: "selectionDelete"
            enabled: bar.selection.count > 0
            contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "delete"; size: 22; tint: bar.fg; opacity: parent.parent.enabled ? 1 : 0.4 } }
            Accessible.name: "Delete for me"
            ToolTip.text: "Delete for me"
            ToolTip.visible: hovered
            onClicked: bar.selection.deleteSelected()
        }
    }
}
