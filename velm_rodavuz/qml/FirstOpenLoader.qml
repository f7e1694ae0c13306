import QtQuick

// Makes its popup the first time it is wanted, and keeps it: a screen's first frame is
// drawn without it. The popup opens itself when made while its model is open.
Loader {
    property bool wanted: false
    active: false
    onWantedChanged: if (wanted) active = true
    Component.onCompleted: if (wanted) active = true
}
