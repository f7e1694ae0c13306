import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// The title bar of a send preview: back (sends nothing), the title and, for pictures, the
// HD pill.
Rectangle {
    id: bar
    required property QtObject page
    property string subtitle: ""
    property string heading: page.title
    property bool hdShown: false
    property color tint: "white"
    implicitHeight: 56
    color: Qt.rgba(0, 0, 0, 0.55)

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 4
        anchors.rightMargin: 12
        spacing: 8
        ToolButton {
            contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 22; tint: bar.tint } }
            Accessible.name: "Back"
            onClicked: bar.page.back()
        }
        Column {
            Layout.fillWidth: true
            Label { textFormat: Text.PlainText; text: bar.heading; color: bar.tint; font.pixelSize: 18; font.weight: Font.DemiBold }
            Label { textFormat: Text.PlainText; visible: bar.subtitle !== ""; text: bar.subtitle; color: bar.tint; opacity: 0.8; font.pixelSize: 12 }
        }
        Rectangle {
            id: hdPill
            objectName: "hdToggle"
            visible: bar.hdShown
            readonly property bool on: bar.page.hd === true
            radius: 14
            implicitWidth: hdRow.implicitWidth + 20
            implicitHeight: 28
            color: on ? "white" : Qt.rgba(1, 1, 1, 0.22)
            opacity: bar.page.sending ? 0.5 : 1
            Row {
                id: hdRow
                anchors.centerIn: parent
                spacing: 4
                GlyphIcon { anchors.verticalCenter: parent.verticalCenter; glyph: "hd"; size: 18; tint: hdPill.on ? "black" : "white" }
                Label { anchors.verticalCenter: parent.verticalCenter; text: "HD"; font.bold: true; color: hdPill.on ? "black" : "white" }
            }
            Clickable {
                anchors.fill: parent
                tapHandled: hdPill.visible && !bar.page.sending
                accessibleName: hdPill.on ? "HD quality (on)" : "HD quality (off)"
                onTapped: bar.page.toggleHd()
            }
        }
    }
}
