import QtQuick
import QtQuick.Controls.Material
import "../components"

// A button of a glyph beside its text, both in its tint.
Button {
    id: iconButton
    property string glyph
    property color tint: Material.foreground
    implicitHeight: Math.max(44, implicitContentHeight + topPadding + bottomPadding)
    contentItem: Row {
        spacing: 8
        GlyphIcon {
            anchors.verticalCenter: parent.verticalCenter
            glyph: iconButton.glyph
            size: 18
            tint: iconButton.tint
        }
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: iconButton.text
            font.pixelSize: 14
            font.weight: Font.Medium
            color: iconButton.tint
        }
    }
}
