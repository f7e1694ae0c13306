import QtQuick
import QtQuick.Controls.Material

// A conversation of sample rows drawn through the bubble row, with the composer under it.
Rectangle {
    id: page
    required property QtObject preview
    property bool animated: true

    color: preview.colors.background
    Material.theme: preview.colors.dark ? Material.Dark : Material.Light
    Material.accent: preview.colors.primary
    Material.background: preview.colors.background
    Material.foreground: preview.colors.onBackground

    Rectangle {
        id: header
        width: parent.width
        height: 56
        color: page.preview.colors.surface
        Label {
            textFormat: Text.PlainText
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            text: page.preview.title
            font.pixelSize: 18
            font.weight: Font.DemiBold
        }
    }

    ListView {
        id: list
        anchors.top: header.bottom
        anchors.bottom: composer.top
        width: parent.width
        clip: true
        topMargin: 8
        bottomMargin: 8
        model: page.preview.bubbles
        delegate: MessageBubble {
            required property QtObject modelData
            bubble: modelData
            listWidth: list.width
        }
        onCountChanged: positionViewAtEnd()
        onHeightChanged: positionViewAtEnd()
        Component.onCompleted: positionViewAtEnd()
    }

    MessageInput {
        id: composer
        anchors.bottom: parent.bottom
        width: parent.width
        input: page.preview.composer
        colors: page.preview.colors
        animated: page.animated
    }
}
