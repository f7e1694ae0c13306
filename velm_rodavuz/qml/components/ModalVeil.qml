import QtQuick

// The backdrop of a modal popup: it dims towards black in both themes, never towards white
// as Material's dark dimming does (a popup's backdrop takes the window's theme, not the
// page's).
Rectangle {
    color: Qt.rgba(0, 0, 0, 0.6)
    Behavior on opacity { NumberAnimation { duration: 150 } }
}
