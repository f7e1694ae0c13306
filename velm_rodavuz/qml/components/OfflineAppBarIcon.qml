import QtQuick
import QtQuick.Controls.Material
import velm.widgets 1.0

// The no-connection mark for app bars, following the backend's reachability by itself;
// takes no space while hidden.
Item {
    id: icon
    property QtObject indicator: OfflineIndicator {}

    implicitWidth: indicator.visible ? 22 + 8 : 0
    implicitHeight: indicator.visible ? 22 : 0
    visible: indicator.visible

    GlyphIcon {
        anchors.centerIn: parent
        glyph: "cloud_off"
        tint: "#EF5350"
        size: 22
    }
    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered
    ToolTip.text: indicator.tooltip
    Accessible.role: Accessible.StaticText
    Accessible.name: indicator.tooltip
}
