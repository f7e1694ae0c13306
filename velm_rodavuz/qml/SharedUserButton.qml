import QtQuick
import QtQuick.Controls.Material

// Under a text that shares a user of this app: "Start chat" with them (their chat when
// they are a friend, else the new-chat screen with their username).
Column {
    id: share
    required property QtObject bubble
    readonly property color fg: bubble.foreground
    visible: bubble.sharedUsername !== ""
    spacing: 4
    Item { width: 1; height: 4 }
    Rectangle { width: share.width; height: 1; color: Qt.rgba(share.fg.r, share.fg.g, share.fg.b, 0.18) }
    Item {
        width: share.width
        height: pill.height
        Rectangle {
            id: pill
            anchors.horizontalCenter: parent.horizontalCenter
            width: pillRow.implicitWidth + 20
            height: pillRow.implicitHeight + 10
            radius: 16
            color: "transparent"
            Row {
                id: pillRow
                anchors.centerIn: parent
                spacing: 6
                GlyphIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    glyph: "chat"
                    size: 16
                    tint: Qt.rgba(share.fg.r, share.fg.g, share.fg.b, 0.85)
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Start chat"
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: Qt.rgba(share.fg.r, share.fg.g, share.fg.b, 0.85)
                }
            }
            Clickable {
                anchors.fill: parent
                tapHandled: share.visible
                accessibleName: "Start chat with @" + share.bubble.sharedUsername
                onTapped: share.bubble.startSharedChat()
            }
        }
    }
}
