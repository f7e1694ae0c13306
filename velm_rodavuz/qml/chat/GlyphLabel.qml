import QtQuick
import QtQuick.Controls
import "../components"

// A control's content: an icon of the Material Icons font, then its text; centred in a
// button, from the start in a menu entry.
Item {
    id: content
    property string glyph: ""
    property real glyphSize: 18
    property real gap: 8
    property string text: ""
    property color ink: "black"
    property color glyphTint: ink
    property font labelFont
    property bool centered: true
    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight
    Row {
        id: row
        x: content.centered ? (content.width - width) / 2 : 0
        anchors.verticalCenter: parent.verticalCenter
        spacing: content.gap
        GlyphIcon {
            anchors.verticalCenter: parent.verticalCenter
            glyph: content.glyph
            size: content.glyphSize
            tint: content.glyphTint
        }
        Label {
            anchors.verticalCenter: parent.verticalCenter
            textFormat: Text.PlainText
            text: content.text
            color: content.ink
            font: content.labelFont
        }
    }
}
