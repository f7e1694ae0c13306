import QtQuick

// An initial on a disc; the colours come from the id's entry of the colour table.
Rectangle {
    id: disc
    property string initials: "?"
    property real radiusPx: 24
    property color background: "#E0E0E0"
    property color foreground: "#334155"

    width: radiusPx * 2
    height: radiusPx * 2
    radius: radiusPx
    color: background

    Text {
        textFormat: Text.PlainText
        anchors.centerIn: parent
        text: disc.initials
        color: disc.foreground
        font.pixelSize: Math.max(1, disc.radiusPx * 0.6)
        font.weight: Font.DemiBold
    }
}
