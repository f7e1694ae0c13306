import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A drop-down in the page's theme. Its list is drawn in the window's overlay, where the list's paper takes
// the window's theme (light) rather than the drop-down's, so the paper is handed the drop-down's colour.
ComboBox {
    id: box

    Binding {
        target: box.popup.background
        property: "color"
        value: box.Material.dialogColor
    }
}
