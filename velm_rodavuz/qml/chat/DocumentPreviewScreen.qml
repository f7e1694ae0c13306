import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// One document before it is sent: its name, type and size, and a caption.
Rectangle {
    id: screen
    required property QtObject page
    property QtObject colors: null
    color: "black"
    Keys.onEscapePressed: page.back()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        SendPreviewHeader { Layout.fillWidth: true; page: screen.page }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Column {
                anchors.centerIn: parent
                width: 280
                spacing: 10
                GlyphIcon { anchors.horizontalCenter: parent.horizontalCenter; glyph: screen.page.typeIcon; size: 96; tint: Qt.rgba(1, 1, 1, 0.7) }
                Label {
                    textFormat: Text.PlainText
                    width: parent.width
                    text: screen.page.fileName
                    color: "white"
                    font.pixelSize: 17
                    font.weight: Font.DemiBold
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }
                Label {
                    textFormat: Text.PlainText
                    width: parent.width
                    text: screen.page.typeText + " • " + screen.page.sizeText
                    color: "white"
                    opacity: 0.75
                    horizontalAlignment: Text.AlignHCenter
                }
            }
        }
        SendPreviewBar { Layout.fillWidth: true; page: screen.page; viewOnceShown: false; colors: screen.colors }
    }
}
