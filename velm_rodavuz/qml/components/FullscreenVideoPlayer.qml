import QtQuick
import QtQuick.Controls.Material
import velm.widgets 1.0

// One local video over the whole window, played by the shared libmpv player: the top bar
// (back, "Video", the menu with "Save to local"), the picture letterboxed on black, and the
// controls: play or pause, elapsed time, seek bar, total time, speed. A double tap on the
// left or right strip of the picture seeks 15 s back or forward.
Rectangle {
    id: page
    color: "black"
    focus: visible
    readonly property QtObject player: MediaViewer.player
    readonly property bool ready: MediaViewer.videoReady && player !== null

    Keys.onEscapePressed: MediaViewer.back()
    Keys.onSpacePressed: if (page.ready) page.player.togglePause()
    Keys.onLeftPressed: if (page.ready) page.player.seek(controls.seekTarget(page.player.position, page.player.duration, -5000))
    Keys.onRightPressed: if (page.ready) page.player.seek(controls.seekTarget(page.player.position, page.player.duration, 5000))

    VideoControls { id: controls }

    Rectangle {
        id: bar
        z: 2
        width: parent.width
        height: 56
        color: "black"
        ToolButton {
            id: backButton
            anchors.verticalCenter: parent.verticalCenter
            x: 4
            contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 22; tint: "white" } }
            Accessible.name: "Back"
            onClicked: MediaViewer.back()
        }
        Text {
            anchors.left: backButton.right
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: "Video"
            color: "white"
            font.pixelSize: 18
        }
        ToolButton {
            id: menuButton
            anchors.right: parent.right
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "more"; size: 22; tint: "white"; rotation: 90 } }
            Accessible.name: "More"
            onClicked: menu.open()
            Menu {
                id: menu
                y: menuButton.height
                background: Rectangle { implicitWidth: 200; color: "#424242"; radius: 4 }
                MenuItem {
                    text: "Save to local"
                    Material.foreground: "white"
                    Accessible.name: "Save to local"
                    onTriggered: MediaViewer.saveVideo()
                }
            }
        }
    }

    Column {
        anchors.centerIn: parent
        z: 1
        visible: !page.ready
        spacing: 16
        BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; running: parent.visible; Material.accent: "white" }
        Text { text: "Loading video..."; color: "white"; font.pixelSize: 14 }
    }

    Item {
        id: stage
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: controlBar.top

        MpvVideo {
            id: video
            objectName: "videoSurface"
            anchors.fill: parent
            // Bound while the file opens: libmpv draws only through an attached surface.
            player: page.player
        }
        MouseArea {
            anchors.fill: parent
            Accessible.role: Accessible.Button
            Accessible.name: "Play or pause"
            onClicked: if (page.ready) page.player.togglePause()
        }
        Repeater {
            model: [-1, 1]
            delegate: MouseArea {
                required property int modelData
                x: modelData < 0 ? 0 : stage.width * 0.78
                width: stage.width * 0.22
                height: stage.height
                Accessible.role: Accessible.Button
                Accessible.name: modelData < 0 ? "Back 15 seconds" : "Forward 15 seconds"
                onPressed: (mouse) => {
                    const delta = controls.zoneDown(mouse.x + x, mouse.y, modelData)
                    if (delta !== 0 && page.ready)
                        page.player.seek(controls.seekTarget(page.player.position, page.player.duration, delta))
                }
                onClicked: if (page.ready) page.player.togglePause()
            }
        }
        Text {
            textFormat: Text.PlainText
            anchors.centerIn: parent
            visible: controls.hint !== ""
            text: controls.hint
            color: "white"
            opacity: 0.94
            font.pixelSize: 30
            font.weight: Font.ExtraBold
            style: Text.Outline
            styleColor: Qt.rgba(0, 0, 0, 0.85)
        }
    }

    VideoControlBar {
        id: controlBar
        anchors.bottom: parent.bottom
        width: parent.width
        player: page.player
        ready: page.ready
        rules: controls
    }

    Rectangle {
        anchors.fill: parent
        z: 3
        visible: MediaViewer.busy
        color: Qt.rgba(0, 0, 0, 0.5)
        MouseArea { anchors.fill: parent; enabled: parent.visible }
        Rectangle {
            anchors.centerIn: parent
            width: savingRow.implicitWidth + 48
            height: 72
            radius: 8
            color: "#424242"
            Row {
                id: savingRow
                anchors.centerIn: parent
                spacing: 16
                BusyIndicator { running: parent.visible; Material.accent: "white" }
                Text { textFormat: Text.PlainText; anchors.verticalCenter: parent.verticalCenter; text: MediaViewer.busyText; color: "white" }
                Button {
                    objectName: "cancelSave"
                    anchors.verticalCenter: parent.verticalCenter
                    flat: true
                    text: "Cancel"
                    Material.foreground: "white"
                    onClicked: MediaViewer.cancelSave()
                }
            }
        }
    }
}
