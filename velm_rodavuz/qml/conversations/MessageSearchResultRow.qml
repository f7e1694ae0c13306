import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "../components"

// One stored message that matched the list's search: who wrote it and when, in which
// conversation, and its text with the hits marked.
Item {
    id: row
    required property var result
    property QtObject colors: null
    signal tapped()
    readonly property color fg: colors ? colors.onSurface : "#1C1B1F"
    readonly property color muted: colors ? colors.outline : "#79747E"
    readonly property color primary: colors ? colors.primary : "#6750A4"
    implicitHeight: body.implicitHeight + 48

    function escaped(text) {
        return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/\n/g, "<br/>")
    }
    function html(segments) {
        let out = ""
        for (const s of segments)
            out += s.hit ? "<span style=\"background-color:rgba(255,152,0,0.5)\">" + escaped(s.text) + "</span>"
                         : escaped(s.text)
        return out
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        spacing: 12
        Rectangle {
            Layout.alignment: Qt.AlignTop
            width: 40
            height: 40
            radius: 10
            color: Qt.alpha(row.primary, 0.12)
            GlyphIcon {
                anchors.centerIn: parent
                glyph: row.result.isDocument ? "description" : "chat_bubble_outline"
                size: 20
                tint: row.primary
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Label {
                    visible: row.result.senderName.length > 0
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    text: row.result.senderName
                    font.weight: Font.DemiBold
                    color: row.fg
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                UserNameShimmerBar { visible: row.result.senderName.length === 0 }
                Item { visible: row.result.senderName.length === 0; Layout.fillWidth: true }
                Label { textFormat: Text.PlainText; text: row.result.time; font.pixelSize: 11; color: row.muted }
            }
            RowLayout {
                spacing: 0
                Label { textFormat: Text.PlainText; text: "in "; font.pixelSize: 12; color: row.muted }
                Label {
                    visible: row.result.chatNameKnown
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    text: row.result.chatName
                    font.pixelSize: 12
                    color: row.muted
                    elide: Text.ElideRight
                }
                UserNameShimmerBar { visible: !row.result.chatNameKnown; implicitWidth: 60; fontSize: 12 }
            }
            Text {
                id: body
                Layout.fillWidth: true
                textFormat: Text.RichText
                text: row.html(row.result.segments)
                color: row.fg
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
        }
    }
    Clickable {
        anchors.fill: parent
        tapHandled: true
        accessibleName: "Message in " + row.result.chatName
        onTapped: row.tapped()
    }
}
