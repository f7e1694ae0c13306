import QtQuick
import QtQuick.Window

// Whether a floating overlay over a list lies on a shown item of the given names in the
// list's rows (a bubble's time, its text): what it covered could not be read until the list
// moved on, so the overlay steps aside meanwhile.
QtObject {
    id: watch
    required property Item view
    required property Item overlay
    property var names: []
    property bool active: true
    property bool covering: false

    function under(item, box) {
        if (!item.visible) return false
        if (names.indexOf(item.objectName) >= 0) {
            const r = item.mapToItem(view, 0, 0, item.width, item.height)
            return r.x < box.x + box.width && box.x < r.x + r.width && r.y < box.y + box.height && box.y < r.y + r.height
        }
        const children = item.children
        for (let i = 0; i < children.length; ++i)
            if (under(children[i], box)) return true
        return false
    }
    function check() {
        if (!active) {
            covering = false
            return
        }
        const box = overlay.mapToItem(view, 0, 0, overlay.width, overlay.height)
        let found = false
        let seen = null
        // The rows that reach into the overlay's band, top to bottom.
        for (let at = box.y; at <= box.y + box.height && !found; at += 4) {
            const row = view.itemAt(view.contentX + box.x + box.width / 2, view.contentY + at)
            if (!row || row === seen) continue
            seen = row
            found = under(row, box)
        }
        covering = found
    }
    // Looked at once the frame has laid out: the rows a scroll brings in are placed, and
    // their bubbles' own columns and rows positioned, only then; a look before it saw a new
    // row's time where its layout had not yet put it. The look comes before the frame is
    // drawn, so the frame shows its answer.
    property bool moved: false
    function markMoved() {
        moved = true
        if (!view.Window.window) Qt.callLater(check)
    }
    onActiveChanged: {
        check()
        markMoved()
    }
    property Connections frames: Connections {
        target: watch.view.Window.window
        function onAfterAnimating() {
            if (!watch.moved) return
            watch.moved = false
            watch.check()
        }
    }
    property Connections listMoves: Connections {
        target: watch.view
        function onContentYChanged() { watch.markMoved() }
        function onCountChanged() { watch.markMoved() }
        function onWidthChanged() { watch.markMoved() }
    }
    property Connections overlayMoves: Connections {
        target: watch.overlay
        function onWidthChanged() { watch.markMoved() }
    }
}
