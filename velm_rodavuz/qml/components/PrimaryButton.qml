import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The screens' filled action button, in the theme's primary and on-primary colours. Not a
// highlighted Material button: that one always draws white text, which the dark theme's
// light primary would swallow.
Button {
    property QtObject colors: null
    property color fill: colors ? colors.primary : Material.accentColor
    property color ink: colors ? colors.onPrimary : "white"

    Material.background: fill
    Material.foreground: ink
}
