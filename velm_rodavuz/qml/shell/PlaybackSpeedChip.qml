import QtQuick

// A mini player bar's speed chip ("1x"); a tap cycles the speed.
Rectangle {
    property alias label: chipText.text
    property color tint: "black"
    signal tapped()
    width: chipText.implicitWidth + 14
    height: 24
    radius: 12
    color: Qt.rgba(0.5, 0.5, 0.5, 0.15)
    Text { id: chipText; anchors.centerIn: parent; font.pixelSize: 12; color: parent.tint }
    MouseArea { anchors.fill: parent; Accessible.role: Accessible.Button; Accessible.name: "Speed " + chipText.text; onClicked: parent.tapped() }
}
