import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import velm.widgets 1.0
import "../components"

// The image editor over the whole window on black: the picture fitted between the top bar
// and Reset, its text labels and, in draw mode, the marks drawn on it; the tools below.
Rectangle {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    readonly property color accent: colors ? colors.primary : "#6750A4"
    color: "black"
    focus: true
    Keys.onEscapePressed: if (!screen.model.busy) screen.model.close()

    BusyIndicator {
        anchors.centerIn: parent
        visible: !screen.model.ready
        running: visible
        Material.accent: "white"
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        visible: screen.model.ready

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 56
            color: "black"
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 4
                anchors.rightMargin: 4
                spacing: 8
                ToolButton {
                    enabled: !screen.model.busy
                    contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: 22; tint: "white" } }
                    Accessible.name: "Close"
                    onClicked: screen.model.close()
                }
                Text {
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    text: screen.model.title
                    color: "white"
                    font.pixelSize: 20
                    elide: Text.ElideRight
                }
                ToolButton {
                    id: action
                    enabled: !screen.model.busy
                    Accessible.name: screen.model.actionTooltip
                    ToolTip.visible: hovered
                    ToolTip.text: screen.model.actionTooltip
                    onClicked: screen.model.onAppBarCheck()
                    contentItem: Item {
                        implicitWidth: 30
                        implicitHeight: 30
                        BusyIndicator {
                            anchors.centerIn: parent
                            width: 22
                            height: 22
                            visible: screen.model.busy
                            running: visible
                            Material.accent: "white"
                        }
                        GlyphIcon {
                            anchors.centerIn: parent
                            visible: !screen.model.busy
                            glyph: screen.model.drawMode ? "check_circle" : "check"
                            size: screen.model.drawMode ? 26 : 24
                            tint: "white"
                        }
                        GlyphIcon {
                            visible: !screen.model.busy && screen.model.drawMode
                            anchors.right: parent.right
                            anchors.bottom: parent.bottom
                            glyph: "edit"
                            size: 11
                            tint: Qt.rgba(1, 1, 1, 0.85)
                        }
                    }
                }
            }
        }

        // The image area: the display box centred, its size written back at every layout.
        Item {
            id: area
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            onWidthChanged: screen.model.layoutArea(width, height)
            onHeightChanged: screen.model.layoutArea(width, height)
            Component.onCompleted: screen.model.layoutArea(width, height)

            Item {
                id: box
                objectName: "displayBox"
                anchors.centerIn: parent
                width: screen.model.displayWidth
                height: screen.model.displayHeight

                Image {
                    id: picture
                    anchors.fill: parent
                    source: screen.model.imageUrl
                    // Decoded at the box's size on screen, never at the picture's own.
                    sourceSize.width: Math.max(1, Math.round(box.width * Screen.devicePixelRatio))
                    sourceSize.height: Math.max(1, Math.round(box.height * Screen.devicePixelRatio))
                    fillMode: Image.Stretch
                    // Synchronous: the last picture stays until the next is drawn.
                    asynchronous: false
                    cache: false
                    smooth: true
                    Accessible.role: Accessible.Graphic
                    Accessible.name: "Image being edited"
                }

                Repeater {
                    model: screen.model.stickers
                    delegate: Item {
                        id: sticker
                        required property var modelData
                        // Placed by its width wrapped at the box's, drawn unwrapped.
                        Text {
                            id: measure
                            visible: false
                            width: box.width
                            wrapMode: Text.Wrap
                            textFormat: Text.PlainText
                            font.pixelSize: 20
                            text: sticker.modelData.text
                        }
                        x: sticker.modelData.x * box.width - measure.contentWidth / 2
                        y: sticker.modelData.y * box.height - measure.contentHeight / 2
                        width: label.implicitWidth
                        height: label.implicitHeight
                        Text {
                            x: 1; y: 1
                            textFormat: Text.PlainText
                            text: sticker.modelData.text
                            font.pixelSize: 20
                            color: Qt.rgba(0, 0, 0, 0.8)
                        }
                        Text {
                            x: -0.5; y: -0.5
                            textFormat: Text.PlainText
                            text: sticker.modelData.text
                            font.pixelSize: 20
                            color: Qt.rgba(0, 0, 0, 0.4)
                        }
                        Text {
                            id: label
                            textFormat: Text.PlainText
                            text: sticker.modelData.text
                            font.pixelSize: 20
                            color: "white"
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                        MouseArea {
                            anchors.fill: parent
                            property point last
                            onPressed: (mouse) => last = mapToItem(box, mouse.x, mouse.y)
                            onPositionChanged: (mouse) => {
                                const now = mapToItem(box, mouse.x, mouse.y)
                                screen.model.dragSticker(sticker.modelData.id, now.x - last.x, now.y - last.y)
                                last = now
                            }
                        }
                    }
                }

                StrokeLayer {
                    anchors.fill: parent
                    strokes: screen.model.strokeLayer
                    active: screen.model.drawMode
                    Accessible.role: Accessible.Canvas
                    Accessible.name: "Drawing layer"
                }
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: 48
            Button {
                anchors.centerIn: parent
                flat: true
                enabled: !screen.model.drawMode
                opacity: enabled ? 1 : 0.38
                Accessible.name: "Reset"
                onClicked: screen.model.resetToOriginal()
                contentItem: Row {
                    spacing: 6
                    GlyphIcon { anchors.verticalCenter: parent.verticalCenter; glyph: "refresh"; size: 18; tint: "white" }
                    Text { anchors.verticalCenter: parent.verticalCenter; text: "Reset"; color: "white"; font.pixelSize: 15 }
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 80
            color: "#121212"
            Flickable {
                anchors.fill: parent
                anchors.margins: 8
                contentWidth: chips.implicitWidth
                flickableDirection: Flickable.HorizontalFlick
                boundsBehavior: Flickable.StopAtBounds
                clip: true
                Row {
                    id: chips
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    Repeater {
                        model: [
                            { glyph: "crop", label: "Crop", full: true },
                            { glyph: "rotate_left", label: "Rotate L", full: true },
                            { glyph: "rotate_right", label: "Rotate R", full: true },
                            { glyph: "flip", label: "Flip H", full: true },
                            { glyph: "flip", label: "Flip V", full: true },
                            { glyph: "edit", label: "Draw", full: false },
                            { glyph: "text_fields", label: "Text", full: false }
                        ]
                        delegate: AbstractButton {
                            id: chip
                            required property var modelData
                            readonly property bool draw: modelData.label === "Draw"
                            readonly property bool selected: draw && screen.model.drawMode
                            // Draw mode is the only reason a chip is dimmed; a tap then says so.
                            readonly property bool usable: draw || !screen.model.drawMode
                            readonly property string shownLabel: draw && screen.model.drawMode ? "Draw \u00b7 on" : modelData.label
                            visible: !modelData.full || !screen.model.markerOnly
                            width: 76
                            height: 60
                            Accessible.name: shownLabel
                            onClicked: {
                                switch (modelData.label) {
                                case "Crop": screen.model.openCropper(); break
                                case "Rotate L": screen.model.rotate(-1); break
                                case "Rotate R": screen.model.rotate(1); break
                                case "Flip H": screen.model.flip(true); break
                                case "Flip V": screen.model.flip(false); break
                                case "Draw": screen.model.toggleDraw(); break
                                case "Text": screen.model.promptAddTextSticker(); break
                                }
                            }
                            background: Rectangle {
                                radius: 12
                                color: chip.selected ? Qt.rgba(screen.accent.r, screen.accent.g, screen.accent.b, 0.45)
                                                     : (chip.pressed ? "#3A3A3A" : "#262626")
                            }
                            contentItem: Column {
                                spacing: 4
                                opacity: chip.usable ? 1 : 0.38
                                topPadding: 8
                                GlyphIcon {
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    glyph: chip.modelData.glyph
                                    size: 22
                                    tint: "white"
                                    rotation: chip.modelData.label === "Flip V" ? 90 : 0
                                }
                                Text {
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    textFormat: Text.PlainText
                                    text: chip.shownLabel
                                    color: "white"
                                    font.pixelSize: 11
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    // While the action runs: the whole page dimmed and closed to the pointer.
    Rectangle {
        anchors.fill: parent
        visible: screen.model.busy
        color: Qt.rgba(0, 0, 0, 0.45)
        MouseArea { anchors.fill: parent; enabled: parent.visible; hoverEnabled: true }
        Column {
            anchors.centerIn: parent
            spacing: 12
            BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; width: 36; height: 36; running: parent.visible; Material.accent: "white" }
            Text { text: "Saving…"; color: "white"; font.pixelSize: 15; font.weight: Font.Medium }
        }
    }

    Popup {
        id: textPrompt
        objectName: "textPrompt"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        // Darkens the page in both themes, as the app's other dialogs do.
        Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }
        Material.theme: screen.colors && screen.colors.dark ? Material.Dark : Material.Light
        width: Math.min(400, parent ? parent.width - 48 : 400)
        padding: 20
        readonly property bool wanted: screen.model.textPromptOpen
        onWantedChanged: wanted ? open() : close()
        onAboutToShow: field.text = ""
        onOpened: field.forceActiveFocus()
        onClosed: screen.model.cancelTextPrompt()
        ColumnLayout {
            anchors.fill: parent
            spacing: 12
            Label { text: "Text on image"; font.bold: true; font.pixelSize: 18 }
            ScrollView {
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(field.implicitHeight, 3 * 22 + 16)
                TextArea {
                    id: field
                    placeholderText: "Type text, then drag it on the photo"
                    wrapMode: TextEdit.Wrap
                    Accessible.name: "Text on image"
                }
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                Button { text: "Cancel"; flat: true; Accessible.name: "Cancel"; onClicked: textPrompt.close() }
                Button { text: "Add"; flat: true; Accessible.name: "Add"; onClicked: screen.model.addTextSticker(field.text) }
            }
        }
    }
}
