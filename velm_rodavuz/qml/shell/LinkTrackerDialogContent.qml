import QtQuick
import QtQuick.Controls.Material
import "../components"

// The body of "Link contains trackers": the shield and the title, the question, the strip and keep buttons, the two
// remembered choices and the note. The actions come in the dialog service's order: cancel,
// always keep, always strip, keep, strip.
Column {
    id: trackers
    required property QtObject dialogs
    readonly property var actions: dialogs.actions
    readonly property var paragraphs: dialogs.message.split("\n\n")
    spacing: 10

    function label(index) { return index < actions.length ? actions[index] : "" }
    function choose(index) { dialogs.answer(dialogs.currentHandle, label(index)) }

    GlyphIcon {
        anchors.horizontalCenter: parent.horizontalCenter
        glyph: "shield"
        size: 40
        tint: trackers.Material.primary
    }
    Label {
        textFormat: Text.PlainText
        anchors.horizontalCenter: parent.horizontalCenter
        text: trackers.dialogs.title
        font.pixelSize: 20
        font.weight: Font.Medium
    }
    Label {
        textFormat: Text.PlainText
        width: parent.width
        text: trackers.paragraphs[0]
        wrapMode: Text.Wrap
    }
    IconTextButton {
        width: parent.width
        highlighted: true
        glyph: "link_off"
        tint: Material.primaryHighlightedTextColor
        text: trackers.label(4)
        Accessible.name: text
        onClicked: trackers.choose(4)
    }
    IconTextButton {
        width: parent.width
        flat: true
        glyph: "link"
        tint: Material.accentColor
        text: trackers.label(3)
        Accessible.name: text
        onClicked: trackers.choose(3)
        background: Rectangle {
            radius: 4
            color: "transparent"
            border.width: 1
            border.color: Qt.rgba(trackers.Material.foreground.r, trackers.Material.foreground.g, trackers.Material.foreground.b, 0.3)
        }
    }
    Row {
        spacing: 4
        Label {
            anchors.verticalCenter: parent.verticalCenter
            text: "Remember:"
            font.pixelSize: 12
        }
        Button {
            flat: true
            text: trackers.label(2)
            Accessible.name: text
            onClicked: trackers.choose(2)
        }
        Button {
            flat: true
            text: trackers.label(1)
            Accessible.name: text
            onClicked: trackers.choose(1)
        }
    }
    Label {
        textFormat: Text.PlainText
        width: parent.width
        text: trackers.paragraphs[trackers.paragraphs.length - 1]
        wrapMode: Text.Wrap
        font.pixelSize: 12
        opacity: 0.7
    }
}
