import QtQuick

// Makes its item the first time it is wanted and keeps it: a screen's sheets and menus
// cost nothing until one is first opened, and later close with their own animations.
Loader {
    property bool wanted: false
    active: false
    onWantedChanged: if (wanted) active = true
    Component.onCompleted: if (wanted) active = true
}
