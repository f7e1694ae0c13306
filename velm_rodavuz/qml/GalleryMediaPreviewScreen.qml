import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

// Several pictures and videos before they are sent: one page each, a strip to go to any of
// them, the current one removable; one caption (with the first item), view once and HD.
Rectangle {
    id: screen
    required property QtObject page
    property QtObject colors: null
    readonly property color primary: colors ? colors.primary : "#6750A4"
    readonly property var current: page.items[page.currentIndex]
    color: "black"
    Keys.onEscapePressed: page.back()
    Keys.onLeftPressed: page.currentIndex = page.currentIndex - 1
    Keys.onRightPressed: page.currentIndex = page.currentIndex + 1

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        SendPreviewHeader { Layout.fillWidth: true; page: screen.page; subtitle: screen.page.counter; hdShown: true }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Image {
                anchors.fill: parent
                anchors.margins: 8
                visible: screen.current ? screen.current.isImage : false
                source: visible ? screen.current.url : ""
                fillMode: Image.PreserveAspectFit
                asynchronous: true
                sourceSize.width: 2048
                Accessible.role: Accessible.Graphic
                Accessible.name: "Picture to send"
            }
            Column {
                anchors.centerIn: parent
                visible: screen.current ? !screen.current.isImage : false
                spacing: 12
                GlyphIcon { anchors.horizontalCenter: parent.horizontalCenter; glyph: "play_circle"; size: 96; tint: "white" }
                Label { textFormat: Text.PlainText; anchors.horizontalCenter: parent.horizontalCenter; text: screen.current ? screen.current.name : ""; color: "white" }
            }
            RoundButton {
                objectName: "removeItem"
                anchors.top: parent.top
                anchors.right: parent.right
                anchors.margins: 12
                Material.background: Qt.rgba(0, 0, 0, 0.6)
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "delete"; size: 20; tint: "white" } }
                Accessible.name: "Remove this item"
                onClicked: screen.page.removeItem(screen.page.currentIndex)
            }
        }
        ListView {
            id: strip
            objectName: "galleryStrip"
            Layout.fillWidth: true
            Layout.preferredHeight: 76
            orientation: ListView.Horizontal
            spacing: 6
            leftMargin: 12
            rightMargin: 12
            clip: true
            model: screen.page.items
            delegate: Rectangle {
                id: thumb
                required property int index
                required property var modelData
                y: 6
                width: 64
                height: 64
                radius: 8
                color: Qt.rgba(1, 1, 1, 0.12)
                border.color: screen.primary
                border.width: index === screen.page.currentIndex ? 3 : 0
                Image {
                    anchors.fill: parent
                    anchors.margins: 3
                    visible: thumb.modelData.isImage
                    source: visible ? thumb.modelData.url : ""
                    sourceSize.width: 128
                    fillMode: Image.PreserveAspectCrop
                    asynchronous: true
                }
                GlyphIcon { anchors.centerIn: parent; visible: !thumb.modelData.isImage; glyph: "videocam"; size: 26; tint: "white" }
                Clickable {
                    anchors.fill: parent
                    tapHandled: true
                    accessibleName: "Show item " + (thumb.index + 1)
                    onTapped: screen.page.currentIndex = thumb.index
                }
            }
        }
        SendPreviewBar { Layout.fillWidth: true; page: screen.page; colors: screen.colors }
    }
}
