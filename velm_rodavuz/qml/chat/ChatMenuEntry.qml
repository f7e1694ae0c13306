import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// An entry of the conversation's header menu: its icon (20 px), a 12 px gap and its label.
MenuItem {
    id: entry
    property string glyph: ""
    property color ink: Material.foreground
    property color glyphTint: ink
    contentItem: GlyphLabel {
        glyph: entry.glyph
        glyphSize: 20
        gap: 12
        centered: false
        text: entry.text
        labelFont: entry.font
        ink: entry.enabled ? entry.ink : entry.Material.hintTextColor
        glyphTint: entry.enabled ? entry.glyphTint : entry.Material.hintTextColor
    }
}
