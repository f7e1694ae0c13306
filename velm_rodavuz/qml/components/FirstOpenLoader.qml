import QtQuick

// Makes its popup the first time it is wanted, and keeps it: a screen's first frame is
// drawn without it. The popup opens itself when made while its model is open. A popup
// named by its file (`view`, made with `viewProperties`) has its file and the types it
// uses read only then; one written out as the loader's component is read with its screen.
// A relative `view` would resolve against this file's folder: its user hands it resolved
// (Qt.resolvedUrl), so that it names the file from where the user stands.
Loader {
    property bool wanted: false
    property url view
    property var viewProperties: ({})
    active: false
    function make() {
        if (active) return
        if (view.toString() !== "") setSource(view, viewProperties)
        active = true
    }
    onWantedChanged: if (wanted) make()
    Component.onCompleted: if (wanted) make()
}
