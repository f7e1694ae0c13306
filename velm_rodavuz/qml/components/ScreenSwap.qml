import QtQuick

// Shows one screen, each made between frames by an asynchronous loader: while the next one
// is made the shown one stays and answers input, and the next takes its place once made. A
// conversation and its first screen of rows made in one turn held the window for up to a
// tenth of a second. A screen with a list of rows is made with `rowsBound: false` (the caller
// says so with `holdsRows`) and bound on the turn it is shown: inside a making between frames,
// the loaders of a list's rows are made later than the rows, which the list would measure
// empty. `model` tells two screens apart.
Item {
    id: swap
    // The shown screen, null before the first is made and after clear().
    readonly property Item item: shown ? shown.item : null
    // Whether a screen is being made.
    readonly property bool making: next !== null
    property Loader shown: null
    property Loader next: null

    function show(source, properties, holdsRows) {
        // Asked again for the shown screen while another was being made: it stays.
        if (item && item.model === properties.model) {
            drop()
            return
        }
        const target = shown === first ? second : first
        next = target
        // Its loaded() comes once it is made, inside this call when nothing made it wait.
        target.setSource(source, holdsRows ? Object.assign({ rowsBound: false }, properties) : properties)
    }
    function clear() {
        drop()
        shown = null
        first.source = ""
        second.source = ""
    }
    function drop() {
        if (!next) return
        const dropped = next
        next = null
        dropped.source = ""
    }
    // On a turn of its own, after the making: the rows are made then, in the turn before
    // the frame that first draws the screen.
    function take(loader) {
        if (loader !== next || loader.status !== Loader.Ready) return
        const old = shown
        if (loader.item.rowsBound === false) loader.item.rowsBound = true
        shown = loader
        next = null
        if (old) old.source = ""
    }

    Loader {
        id: first
        anchors.fill: parent
        asynchronous: true
        visible: swap.shown === first
        onLoaded: Qt.callLater(swap.take, first)
    }
    Loader {
        id: second
        anchors.fill: parent
        asynchronous: true
        visible: swap.shown === second
        onLoaded: Qt.callLater(swap.take, second)
    }
}
