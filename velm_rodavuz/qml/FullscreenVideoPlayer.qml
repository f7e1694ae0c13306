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

    Rectangle {
        id: controlBar
        anchors.bottom: parent.bottom
        width: parent.width
        height: 64
        color: Qt.rgba(0, 0, 0, 0.4)
        visible: page.ready
        Row {
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 10
            spacing: 8
            ToolButton {
                id: playButton
                objectName: "playPause"
                anchors.verticalCenter: parent.verticalCenter
                contentItem: Item {
                    GlyphIcon {
                        anchors.centerIn: parent
                        text: page.ready && !page.player.paused ? "\ue034" : "\ue037"
                        size: 30
                        tint: "white"
                    }
                }
                Accessible.name: page.ready && !page.player.paused ? "Pause" : "Play"
                onClicked: page.player.togglePause()
            }
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                width: 54
                horizontalAlignment: Text.AlignRight
                text: page.ready ? controls.elapsedText(page.player.position, page.player.duration) : "00:00"
                color: "white"
                font.pixelSize: 12
                font.weight: Font.DemiBold
                fontSizeMode: Text.HorizontalFit
            }
            Item {
                id: seekBar
                objectName: "seekBar"
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - playButton.width - 54 * 2 - speedButton.width - 8 * 4
                height: 58
                property bool dragging: false
                property real dragFraction: 0
                readonly property real shown: dragging ? dragFraction
                                                       : (page.ready ? controls.fraction(page.player.position, page.player.duration) : 0)
                readonly property real buffered: page.ready ? controls.fraction(page.player.buffered, page.player.duration) : 0
                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width
                    height: 4.2
                    radius: 2
                    color: Qt.rgba(1, 1, 1, 0.24)
                    Rectangle { width: parent.width * seekBar.buffered; height: parent.height; radius: 2; color: Qt.rgba(1, 1, 1, 0.24) }
                    Rectangle { width: parent.width * seekBar.shown; height: parent.height; radius: 2; color: "#FF0000" }
                }
                Rectangle {
                    readonly property real diameter: seekBar.dragging ? 22 : 15
                    width: diameter
                    height: diameter
                    radius: diameter / 2
                    color: "#FF0000"
                    x: Math.max(0, Math.min(seekBar.shown * seekBar.width - diameter / 2, Math.max(seekBar.width - diameter, 0)))
                    y: (seekBar.height - diameter) / 2
                }
                MouseArea {
                    anchors.fill: parent
                    preventStealing: true
                    Accessible.role: Accessible.Slider
                    Accessible.name: "Seek"
                    function apply(x) {
                        if (!page.ready || page.player.duration <= 0)
                            return
                        seekBar.dragging = true
                        seekBar.dragFraction = Math.max(0, Math.min(1, x / seekBar.width))
                        page.player.seek(Math.round(page.player.duration * seekBar.dragFraction))
                    }
                    onPressed: (mouse) => apply(mouse.x)
                    onPositionChanged: (mouse) => { if (pressed) apply(mouse.x) }
                    onReleased: seekBar.dragging = false
                    onCanceled: seekBar.dragging = false
                }
            }
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                width: 54
                text: page.ready ? controls.totalText(page.player.duration) : "--:--"
                color: Qt.rgba(1, 1, 1, 0.92)
                font.pixelSize: 12
                font.weight: Font.DemiBold
                fontSizeMode: Text.HorizontalFit
            }
            ToolButton {
                id: speedButton
                anchors.verticalCenter: parent.verticalCenter
                contentItem: Text {
                    textFormat: Text.PlainText
                    text: page.ready ? controls.speedText(page.player.rate) : "1×"
                    color: "white"
                    font.pixelSize: 15
                    font.weight: Font.Bold
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                ToolTip.visible: hovered
                ToolTip.text: "Playback speed"
                Accessible.name: "Playback speed"
                onClicked: page.player.setRate(controls.nextSpeed(page.player.rate))
            }
        }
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
            }
        }
    }
}
