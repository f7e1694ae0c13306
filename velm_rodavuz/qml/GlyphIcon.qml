import QtQuick

// Small line icons drawn in place of font glyphs, which not every desktop font has:
// "person", "person_add", "bell_off", "pin" and "block".
Canvas {
    id: icon
    property string glyph: "person"
    property color tint: "#808080"
    property real size: 16

    implicitWidth: size
    implicitHeight: size
    onGlyphChanged: requestPaint()
    onTintChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const w = width
        ctx.save()
        ctx.scale(w / 24, w / 24)
        ctx.strokeStyle = tint
        ctx.fillStyle = tint
        ctx.lineWidth = 2
        ctx.lineCap = "round"
        ctx.lineJoin = "round"
        if (glyph === "person" || glyph === "person_add") {
            ctx.beginPath(); ctx.arc(glyph === "person" ? 12 : 10, 8, 4, 0, 2 * Math.PI); ctx.stroke()
            ctx.beginPath(); ctx.arc(glyph === "person" ? 12 : 10, 21, 7.5, Math.PI, 2 * Math.PI); ctx.stroke()
            if (glyph === "person_add") {
                ctx.beginPath(); ctx.moveTo(20, 6); ctx.lineTo(20, 12); ctx.moveTo(17, 9); ctx.lineTo(23, 9); ctx.stroke()
            }
        } else if (glyph === "bell_off") {
            ctx.beginPath()
            ctx.moveTo(6, 17); ctx.lineTo(6, 11); ctx.arc(12, 11, 6, Math.PI, 2 * Math.PI); ctx.lineTo(18, 17)
            ctx.closePath(); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(10, 20); ctx.lineTo(14, 20); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(4, 4); ctx.lineTo(20, 20); ctx.stroke()
        } else if (glyph === "pin") {
            ctx.beginPath(); ctx.arc(12, 8, 5, 0, 2 * Math.PI); ctx.fill()
            ctx.beginPath(); ctx.moveTo(12, 13); ctx.lineTo(12, 22); ctx.stroke()
        } else if (glyph === "block") {
            ctx.beginPath(); ctx.arc(12, 12, 8.5, 0, 2 * Math.PI); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(6, 18); ctx.lineTo(18, 6); ctx.stroke()
        }
        ctx.restore()
    }
}
