import QtQuick
import QtQuick.Controls.Material

// A tool button whose tooltip goes when it is clicked and comes back only once the pointer
// has left and returned: the page it opens is never covered by it.
ToolButton {
    id: button
    property string tip: ""
    property bool tipAllowed: true
    readonly property bool tipShown: hovered && tipAllowed && tip !== ""

    hoverEnabled: true
    onHoveredChanged: if (!hovered) tipAllowed = true
    onClicked: tipAllowed = false
    ToolTip.visible: tipShown
    ToolTip.delay: 500
    ToolTip.text: tip
}
