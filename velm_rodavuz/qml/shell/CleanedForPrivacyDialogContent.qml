import QtQuick
import QtQuick.Controls.Material
import "../components"

// The body of "Cleaned for privacy": the shield and the title, why the link carries no
// trackers, and the note on links that do not work. Its one button is the dialog's.
Column {
    id: cleaned
    required property QtObject dialogs
    readonly property var paragraphs: dialogs.message.split("\n\n")
    spacing: 10

    GlyphIcon {
        anchors.horizontalCenter: parent.horizontalCenter
        glyph: "shield"
        size: 40
        tint: cleaned.Material.primary
    }
    Label {
        textFormat: Text.PlainText
        anchors.horizontalCenter: parent.horizontalCenter
        text: cleaned.dialogs.title
        font.pixelSize: 20
        font.weight: Font.Medium
    }
    Label {
        textFormat: Text.PlainText
        width: parent.width
        text: cleaned.paragraphs[0]
        wrapMode: Text.Wrap
    }
    Label {
        textFormat: Text.PlainText
        width: parent.width
        visible: cleaned.paragraphs.length > 1
        text: cleaned.paragraphs[cleaned.paragraphs.length - 1]
        wrapMode: Text.Wrap
        font.pixelSize: 12
        opacity: 0.7
    }
}
