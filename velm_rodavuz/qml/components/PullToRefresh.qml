import QtQuick
import QtQuick.Controls.Material

// Pull-to-refresh over a flickable: pulled down past the threshold at its top and let go,
// it asks for a refresh; a spinner fades in where it is placed (the flickable's top) while
// pulling, and keeps spinning while `refreshing` says the refresh runs.
Item {
    id: pull
    property Flickable flickable: null
    readonly property real threshold: 64
    readonly property real pulled: flickable ? Math.max(0, -flickable.verticalOvershoot) : 0
    property bool refreshing: false
    signal refresh()

    width: 36
    height: 36
    z: 2

    Connections {
        target: pull.flickable
        function onDragEnded() {
            if (pull.pulled >= pull.threshold) pull.refresh()
        }
    }
    BusyIndicator {
        anchors.centerIn: parent
        implicitWidth: 32
        implicitHeight: 32
        objectName: "pullSpinner"
        visible: pull.pulled > 0 || pull.refreshing
        running: visible
        opacity: pull.refreshing ? 1 : Math.min(1, pull.pulled / pull.threshold)
        y: pull.refreshing ? pull.threshold / 2 : Math.min(pull.pulled, pull.threshold) / 2
    }
}
