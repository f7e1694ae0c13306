import QtQuick

// Vertical drags on a panel, reported to the composer's panel state with their speed.
MouseArea {
    id: area
    required property QtObject panels
    signal tapped()
    property real lastY: 0
    property real velocity: 0
    property double lastTime: 0
    property bool moved: false
    preventStealing: true
    Accessible.role: Accessible.Button
    Accessible.name: "Drag panel"

    onPressed: mouse => {
        const p = mapToItem(null, mouse.x, mouse.y)
        lastY = p.y; lastTime = Date.now(); velocity = 0; moved = false
        panels.dragStart()
    }
    onPositionChanged: mouse => {
        const p = mapToItem(null, mouse.x, mouse.y)
        const now = Date.now()
        const dy = p.y - lastY
        if (Math.abs(dy) > 2) moved = true
        if (now > lastTime) velocity = dy * 1000 / (now - lastTime)
        lastY = p.y; lastTime = now
        panels.dragUpdate(dy)
    }
    onReleased: {
        if (!moved) { panels.dragCancel(); tapped(); return }
        panels.dragEnd(Date.now() - lastTime > 100 ? 0 : velocity)
    }
    onCanceled: panels.dragCancel()
}
