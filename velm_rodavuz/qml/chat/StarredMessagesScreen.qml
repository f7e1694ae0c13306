import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// A conversation's starred messages as its bubbles, oldest at the top.
Page {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    readonly property color muted: colors ? colors.outline : "#79747E"
    readonly property color errorColor: colors ? colors.error : "#B3261E"
    property string menuFor: ""
    implicitWidth: 420
    implicitHeight: 760

    background: Rectangle { color: screen.colors ? screen.colors.background : "white" }

    header: ToolBar {
        contentHeight: 56
        background: Rectangle { color: screen.colors ? screen.colors.surface : "#F6F6F6" }
        RowLayout {
            anchors.fill: parent
            ToolButton {
                visible: screen.pages !== null
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 22; tint: Material.foreground } }
                Accessible.name: "Back"
                onClicked: screen.pages.pop()
            }
            Label {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: screen.model.title
                font.pixelSize: 18
                elide: Text.ElideRight
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
        }
    }

    BusyIndicator {
        anchors.centerIn: parent
        running: screen.model.listState === "loading"
        visible: running
    }

    Label {
        textFormat: Text.PlainText
        objectName: "starredState"
        anchors.centerIn: parent
        width: parent.width - 48
        visible: screen.model.listState === "error" || screen.model.listState === "empty"
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: screen.model.listState === "error" ? screen.model.errorText : "No starred messages"
        font.pixelSize: 16
        color: screen.model.listState === "error" ? screen.errorColor : screen.muted
    }

    ListView {
        id: list
        objectName: "starredList"
        anchors.fill: parent
        visible: screen.model.listState === "list"
        clip: true
        spacing: 4
        topMargin: 8
        bottomMargin: 16
        model: screen.model.bubbles
        delegate: MessageBubble {
            required property QtObject modelData
            bubble: modelData
            listWidth: list.width
        }
    }

    Connections {
        target: screen.model
        function onMenuRequested(messageId) {
            screen.menuFor = messageId
            bubbleMenu.popup()
        }
    }

    Menu {
        id: bubbleMenu
        Material.theme: screen.Material.theme
        MenuItem {
            text: "Open in chat"
            Accessible.name: text
            onTriggered: screen.model.openInChat(screen.menuFor)
        }
        MenuItem {
            visible: screen.model.canForward
            height: visible ? implicitHeight : 0
            text: "Forward"
            Accessible.name: text
            onTriggered: screen.model.forward(screen.menuFor, "")
        }
        MenuItem {
            text: "Unstar"
            Accessible.name: text
            onTriggered: screen.model.unstar(screen.menuFor)
        }
        MenuItem {
            visible: screen.model.canDelete
            height: visible ? implicitHeight : 0
            text: "Delete"
            Accessible.name: text
            onTriggered: screen.model.deleteHere(screen.menuFor)
        }
    }

    // A tapped picture or video pages through the conversation's starred media.
    MediaGalleryView { anchors.fill: parent; z: 5; gallery: screen.model.gallery }
    MediaViewerHost { anchors.fill: parent; z: 6 }
}
