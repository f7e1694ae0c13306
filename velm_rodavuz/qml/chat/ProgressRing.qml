import QtQuick

// A determinate progress ring: a faint track and the arc of the value (0..1) from the top.
Canvas {
    id: ring
    property real value: 0
    property real stroke: 3
    property color tint: "white"
    property color track: Qt.rgba(1, 1, 1, 0.2)

    onValueChanged: requestPaint()
    onWidthChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const r = Math.min(width, height) / 2 - stroke / 2
        if (r <= 0)
            return
        ctx.lineWidth = stroke
        ctx.strokeStyle = track
        ctx.beginPath()
        ctx.arc(width / 2, height / 2, r, 0, 2 * Math.PI)
        ctx.stroke()
        ctx.strokeStyle = tint
        ctx.beginPath()
        ctx.arc(width / 2, height / 2, r, -Math.PI / 2, -Math.PI / 2 + 2 * Math.PI * Math.max(0, Math.min(1, value)))
        ctx.stroke()
    }
}
