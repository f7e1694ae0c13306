import QtQuick

// The theme's logo mark: a dark disc on the light theme, a light one on the dark theme.
Rectangle {
    id: logo
    property real size: 120
    property bool dark: false
    width: size
    height: size
    radius: size / 2
    color: dark ? "white" : "black"
    Text {
        anchors.centerIn: parent
        text: "v"
        color: logo.dark ? "black" : "white"
        font.pixelSize: logo.size * 0.55
        font.weight: Font.Black
    }
    Accessible.role: Accessible.Graphic
    Accessible.name: "velm"
}
