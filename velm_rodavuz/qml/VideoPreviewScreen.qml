import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

// One video before it is sent: its name and size (both sizes after a compression), with
// its caption and view once.
Rectangle {
    id: screen
    required property QtObject page
    property QtObject colors: null
    color: "black"
    Keys.onEscapePressed: page.back()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        SendPreviewHeader { Layout.fillWidth: true; page: screen.page; subtitle: screen.page.sizeText }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Column {
                anchors.centerIn: parent
                width: parent.width - 48
                spacing: 12
                GlyphIcon { anchors.horizontalCenter: parent.horizontalCenter; glyph: "play_circle"; size: 96; tint: "white" }
                Label {
                    textFormat: Text.PlainText
                    width: parent.width
                    text: screen.page.fileName
                    color: "white"
                    font.pixelSize: 16
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideMiddle
                }
                Label {
                    textFormat: Text.PlainText
                    width: parent.width
                    text: screen.page.sizeText
                    color: "white"
                    opacity: 0.75
                    horizontalAlignment: Text.AlignHCenter
                }
            }
        }
        SendPreviewBar { Layout.fillWidth: true; page: screen.page; colors: screen.colors }
    }
}
