import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// The captcha page: the distorted code, the field to type it and "Verify".
Rectangle {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    readonly property bool dark: colors ? colors.dark : false
    color: colors ? colors.background : "white"

    RowLayout {
        id: appBar
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 8 }
        ToolButton {
            contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 22; tint: Material.foreground } }
            Accessible.name: "Back"
            onClicked: screen.model.back()
        }
        Label { text: "Verification"; font.pixelSize: 20; font.weight: Font.DemiBold }
    }

    Flickable {
        anchors { left: parent.left; right: parent.right; top: appBar.bottom; bottom: parent.bottom }
        contentHeight: card.implicitHeight + 48
        clip: true

        Rectangle {
            id: card
            width: Math.min(400, screen.width - 32)
            anchors.horizontalCenter: parent.horizontalCenter
            y: 24
            implicitHeight: body.implicitHeight + 48
            radius: 16
            color: screen.dark ? "#1E1E1E" : "white"
            border.color: screen.dark ? "#333333" : "#E0E0E0"

            ColumnLayout {
                id: body
                anchors { left: parent.left; right: parent.right; top: parent.top; margins: 24 }
                spacing: 12

                VelmLogo { Layout.alignment: Qt.AlignHCenter; size: 80; dark: screen.dark }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Verify You're Human"
                    font.pixelSize: 22
                    font.weight: Font.Bold
                }
                Label { Layout.alignment: Qt.AlignHCenter; text: "Enter the code shown below"; opacity: 0.7 }

                Rectangle {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 100
                    radius: 12
                    color: "#F5F5F5"
                    clip: true
                    Canvas {
                        id: painter
                        objectName: "captchaPainter"
                        anchors.fill: parent
                        property string code: screen.model.code
                        onCodeChanged: requestPaint()
                        // Set by a view test: the four numbers of each character in place of
                        // random ones (a character without them is left out), and no noise.
                        property var placements: null
                        onPlacementsChanged: requestPaint()
                        readonly property var palette: [screen.colors ? screen.colors.primary : "black", "black",
                                                        "#616161", "#1976D2", "#D32F2F", "#388E3C"]
                        function randomColor(alpha) {
                            const c = Qt.color(palette[Math.floor(Math.random() * 6)])
                            return Qt.rgba(c.r, c.g, c.b, alpha)
                        }
                        function line(ctx, alpha) {
                            ctx.strokeStyle = randomColor(alpha)
                            ctx.lineWidth = 0.8 + 2.5 * Math.random()
                            ctx.beginPath()
                            ctx.moveTo(Math.random() * width, Math.random() * height)
                            ctx.lineTo(Math.random() * width, Math.random() * height)
                            ctx.stroke()
                        }
                        function dot(ctx, alpha, base) {
                            ctx.fillStyle = randomColor(alpha)
                            ctx.beginPath()
                            ctx.arc(Math.random() * width, Math.random() * height, base + 2 * Math.random(), 0, 2 * Math.PI)
                            ctx.fill()
                        }
                        // Where character i of n goes in a box of w by h, from four random numbers
                        // in [0, 1]: its em square, turned and slanted, stays inside the box.
                        function glyphPlacement(i, n, w, h, rSize, rX, rY, rAngle) {
                            const angle = (rAngle - 0.5) * 1.2
                            const skewX = 0.3 * rX - 0.15, skewY = 0.3 * rY - 0.15
                            // A bold capital's ink reaches past its em square (a W is wider than
                            // its size): the box kept is 1.2 em a side.
                            const spread = (Math.abs(Math.cos(angle)) + Math.abs(Math.sin(angle)) + 0.15) * 1.2
                            const slot = w / n
                            const size = Math.max(8, Math.floor(Math.min(28 + 20 * rSize, Math.min(h, slot) / spread)))
                            const half = size * spread / 2
                            const xRoom = Math.max(0, Math.min(7.5, slot / 2 - half))
                            const yRoom = Math.max(0, Math.min(20, h / 2 - half))
                            return { x: slot * i + slot / 2 + (rX - 0.5) * 2 * xRoom, y: h / 2 + (rY - 0.5) * 2 * yRoom,
                                     size: size, half: half, angle: angle, skewX: skewX, skewY: skewY }
                        }
                        onPaint: {
                            const ctx = getContext("2d")
                            ctx.reset()
                            const w = width, h = height, n = Math.max(1, code.length)
                            const fixed = placements !== null
                            if (!fixed) {
                                for (let i = 0; i < 120; ++i) dot(ctx, 0.35, 1)
                                for (let i = 0; i < 15; ++i) line(ctx, 0.45)
                            }
                            for (let i = 0; i < code.length; ++i) {
                                const r = fixed ? placements[i]
                                                : [Math.random(), Math.random(), Math.random(), Math.random()]
                                if (!r) continue
                                const at = glyphPlacement(i, n, w, h, r[0], r[1], r[2], r[3])
                                ctx.save()
                                ctx.translate(at.x, at.y)
                                ctx.rotate(at.angle)
                                // Not transform(): this Qt applies its matrix after the translation,
                                // so the slant moved each character by its distance from the box's corner.
                                ctx.shear(at.skewX, at.skewY)
                                ctx.font = "bold " + at.size + "px sans-serif"
                                ctx.fillStyle = randomColor(1)
                                ctx.textAlign = "center"
                                ctx.textBaseline = "middle"
                                ctx.fillText(code[i], 0, 0)
                                ctx.restore()
                            }
                            if (fixed) return
                            for (let i = 0; i < 12; ++i) line(ctx, 0.4)
                            for (let i = 0; i < 6; ++i) {
                                ctx.strokeStyle = randomColor(0.35)
                                ctx.lineWidth = 0.8 + 2 * Math.random()
                                ctx.beginPath()
                                ctx.moveTo(Math.random() * w, Math.random() * h)
                                ctx.quadraticCurveTo(Math.random() * w, Math.random() * h, Math.random() * w, Math.random() * h)
                                ctx.stroke()
                            }
                            for (let i = 0; i < 50; ++i) dot(ctx, 0.4, 0.8)
                        }
                    }
                }

                Button {
                    Layout.alignment: Qt.AlignHCenter
                    flat: true
                    text: "Generate New Code"
                    Accessible.name: "Generate New Code"
                    onClicked: screen.model.generateCaptcha()
                }

                TextField {
                    Layout.fillWidth: true
                    placeholderText: "Enter Code"
                    Accessible.name: "Enter Code"
                    enabled: !screen.model.verifying
                    horizontalAlignment: TextInput.AlignHCenter
                    font.pixelSize: 22
                    font.weight: Font.Bold
                    font.letterSpacing: 4
                    inputMethodHints: Qt.ImhUppercaseOnly
                    text: screen.model.input
                    onTextEdited: { screen.model.input = text; text = Qt.binding(() => screen.model.input) }
                    onAccepted: screen.model.verifyCaptcha()
                }

                PrimaryButton {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 48
                    colors: screen.colors
                    enabled: !screen.model.verifying
                    text: screen.model.verifying ? "" : "Verify"
                    Accessible.name: "Verify"
                    onClicked: screen.model.verifyCaptcha()
                    BusyIndicator {
                        anchors.centerIn: parent
                        width: 24; height: 24
                        visible: screen.model.verifying
                        running: visible
                    }
                }

                Rectangle {
                    Layout.fillWidth: true
                    visible: screen.model.errorText.length > 0
                    implicitHeight: errorText.implicitHeight + 20
                    radius: 8
                    color: "#FFEBEE"
                    border.color: "#E57373"
                    Label {
                        id: errorText
                        textFormat: Text.PlainText
                        anchors { fill: parent; margins: 10 }
                        text: screen.model.errorText
                        color: "#B71C1C"
                        wrapMode: Text.Wrap
                    }
                }

                RowLayout {
                    Layout.alignment: Qt.AlignHCenter
                    GlyphIcon { glyph: "info"; size: 16; tint: Material.foreground; opacity: 0.6 }
                    Label { text: "Type the exact characters shown above"; opacity: 0.6; font.pixelSize: 12 }
                }
            }
        }
    }
}
