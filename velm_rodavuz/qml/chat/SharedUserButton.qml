import QtQuick
import QtQuick.Controls.Material
import "../components"

// Under a text that shares a user of this app: "Start chat" with them (their chat when
// they are a friend, else the new-chat screen with their username), a spinner in place of
// its icon while it works.
Column {
    id: share
    required property QtObject bubble
    readonly property color fg: bubble.foreground
    readonly property bool busy: bubble.sharedUser !== null && bubble.sharedUser.busy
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
                    visible: !share.busy
                    anchors.verticalCenter: parent.verticalCenter
                    glyph: "chat"
                    size: 16
                    tint: Qt.rgba(share.fg.r, share.fg.g, share.fg.b, 0.85)
                }
                // While it looks the user up and while the chat it opened shows.
                Item {
                    objectName: "startChatSpinner"
                    visible: share.busy
                    anchors.verticalCenter: parent.verticalCenter
                    width: 14
                    height: 14
                    ProgressRing {
                        id: spinner
                        anchors.fill: parent
                        value: 0.25
                        stroke: 2
                        tint: Qt.rgba(share.fg.r, share.fg.g, share.fg.b, 0.8)
                        track: "transparent"
                        RotationAnimator on rotation {
                            running: share.busy
                            from: 0
                            to: 360
                            duration: 900
                            loops: Animation.Infinite
                        }
                    }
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
                tapHandled: share.visible && !share.busy
                accessibleName: "Start chat with @" + share.bubble.sharedUsername
                onTapped: share.bubble.startSharedChat()
            }
        }
    }
}
