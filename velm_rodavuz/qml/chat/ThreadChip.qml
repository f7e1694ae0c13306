import QtQuick
import QtQuick.Controls.Material
import "../components"

// Beside a bubble that has replies: a round button whose tooltip counts them and whose tap
// opens the thread.
Item {
    id: chip
    required property QtObject bubble
    objectName: "threadChip_" + bubble.messageId
    implicitWidth: disc.width + 10
    implicitHeight: disc.height

    Rectangle {
        id: disc
        x: 5
        width: 30
        height: 30
        radius: 15
        color: chip.bubble.threadChipColor
        GlyphIcon { anchors.centerIn: parent; glyph: "forum"; size: 18; tint: chip.bubble.threadIconColor }
        HoverHandler { id: hover }
        ToolTip.visible: hover.hovered
        ToolTip.delay: 500
        ToolTip.text: chip.bubble.threadTooltip
        Clickable {
            // The tap reaches 22 from the centre.
            anchors.centerIn: parent
            width: 44
            height: 44
            tapHandled: true
            accessibleName: chip.bubble.threadTooltip
            onTapped: chip.bubble.openThread()
        }
    }
}
