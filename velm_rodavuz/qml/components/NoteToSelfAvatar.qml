import QtQuick

// The notes-to-self disc: a notebook glyph drawn on a 48 × 48 design grid.
Rectangle {
    id: avatar
    property real radiusPx: 24

    width: radiusPx * 2
    height: radiusPx * 2
    radius: radiusPx
    color: "#D9B779"

    Canvas {
        id: glyph
        anchors.centerIn: parent
        width: avatar.width * 0.88
        height: width
        renderStrategy: Canvas.Cooperative
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const w = width
            const s = w < 28 ? 2.4 : (w < 56 ? 2.1 : 1.8)
            ctx.save()
            ctx.scale(w / 48, w / 48)
            ctx.strokeStyle = "#5C4324"
            ctx.fillStyle = "#5C4324"
            ctx.lineCap = "round"
            ctx.lineJoin = "round"
            ctx.lineWidth = s
            const line = (x1, y1, x2, y2) => { ctx.beginPath(); ctx.moveTo(x1, y1); ctx.lineTo(x2, y2); ctx.stroke() }
            ctx.beginPath()
            ctx.roundedRect(9, 14, 30, 23, 3.5, 3.5)
            ctx.stroke()
            line(24, 14, 24, 37)
            line(12, 23, 20, 23)
            line(12, 27, 20, 27)
            line(12, 31, 18, 31)
            ctx.beginPath()
            ctx.moveTo(33, 22)
            ctx.lineTo(33, 17)
            ctx.bezierCurveTo(33, 17, 35.6, 17.5, 35.6, 19.6)
            ctx.stroke()
            ctx.save()
            ctx.translate(31.2, 22.2)
            ctx.rotate(-0.3490658503988659)
            ctx.beginPath()
            ctx.ellipse(-1.6, -2, 3.2, 4)
            ctx.fill()
            ctx.restore()
            ctx.lineWidth = s * 0.78
            ctx.beginPath()
            ctx.moveTo(28.5, 27.5)
            ctx.bezierCurveTo(30, 26, 31.5, 29, 33, 27.5)
            ctx.bezierCurveTo(34, 26.5, 35, 28.3, 35, 28.3)
            ctx.stroke()
            ctx.lineWidth = s
            line(29, 32, 36, 32)
            ctx.restore()
        }
    }
}
