import QtQuick
import "GlyphCodepoints.js" as Glyphs

// A named icon of the Material Icons font, which draws as plain outlines in every Qt Quick
// renderer (colour emoji and symbol fallbacks do not). Unknown names draw nothing.
Text {
    id: icon
    textFormat: Text.PlainText
    property string glyph: "person"
    property color tint: "#808080"
    property real size: 16

    // Shared by every icon: a table per icon would be made again for each one.
    readonly property var codepoints: Glyphs.codepoints

    text: Glyphs.codepoints[glyph] || ""
    color: tint
    font.family: "Material Icons"
    font.pixelSize: size
    width: size
    height: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    Accessible.ignored: true
}
