import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A dialog in the app's light or dark theme. A popup takes its Material theme from the window, not from
// the page that declares it, so the theme is handed on here; the backdrop dims towards black,
// never towards white as Material's dark dimming does.
Dialog {
    id: dialog
    property QtObject colors: null
    readonly property bool dark: colors ? colors.dark : false

    Material.theme: dark ? Material.Dark : Material.Light
    Overlay.modal: Rectangle {
        color: dialog.dark ? Qt.rgba(0, 0, 0, 0.6) : "#99303030"
        Behavior on opacity { NumberAnimation { duration: 150 } }
    }
}
