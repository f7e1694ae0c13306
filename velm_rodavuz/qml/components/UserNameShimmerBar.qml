import QtQuick
import QtQuick.Controls.Material

// Stands in for a name that is not known yet: a bar over which a light band sweeps from
// left to right, once every 1500 ms. Its height follows the text it stands for (0.92 of
// its font size, within 11 to 18) unless a height is given; its corners are half of it,
// within 4 to 8.
Item {
    id: bar
    // The font size of the name this bar stands for.
    property real fontSize: 16
    // A height of its own; 0 takes it from the font size.
    property real placeholderHeight: 0
    // The bar's fill (the highest surface container) and the band's ink (on-surface).
    property color tint: Material.theme === Material.Dark ? "#36343B" : "#E6E0E9"
    property color ink: Material.foreground
    property real phase: 0

    implicitWidth: 76
    implicitHeight: placeholderHeight > 0 ? placeholderHeight : Math.min(18, Math.max(11, fontSize * 0.92))
    clip: true

    Rectangle {
        id: fill
        anchors.fill: parent
        radius: Math.min(8, Math.max(4, bar.height / 2))
        color: Qt.alpha(bar.tint, 0.9)
    }
    // From x = 2.3 t - 1.15 to 2.3 t - 0.6 of the bar's -1 … +1 width, clear at its ends.
    Rectangle {
        width: bar.width * 0.275
        height: bar.height
        x: (1.15 * bar.phase - 0.075) * bar.width
        radius: fill.radius
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0.38; color: "transparent" }
            GradientStop { position: 0.5; color: Qt.alpha(bar.ink, 0.16) }
            GradientStop { position: 0.62; color: "transparent" }
        }
    }
    NumberAnimation on phase {
        from: 0
        to: 1
        duration: 1500
        loops: Animation.Infinite
        running: bar.visible
    }
}
