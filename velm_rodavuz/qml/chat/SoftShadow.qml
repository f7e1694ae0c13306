import QtQuick

// A blurred shadow behind a rounded box, drawn as rings of growing spread (the graphical
// effects module is not on this platform). Put it behind the box, filling it.
Item {
    id: shadow
    property real cornerRadius: 0
    property real blur: 16
    property real strength: 0.18
    property real offsetX: 0
    property real offsetY: 0
    readonly property int rings: 8

    Repeater {
        model: shadow.rings
        delegate: Rectangle {
            required property int index
            readonly property real spread: shadow.blur * (index + 1) / shadow.rings
            x: shadow.offsetX - spread / 2
            y: shadow.offsetY - spread / 2
            width: shadow.width + spread
            height: shadow.height + spread
            radius: shadow.cornerRadius + spread / 2
            color: Qt.rgba(0, 0, 0, shadow.strength / shadow.rings)
        }
    }
}
