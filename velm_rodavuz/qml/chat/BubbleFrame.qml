import QtQuick

// A bubble's background: a rounded box whose four corners have radii of their own, with
// an optional outline.
Canvas {
    id: frame
    property color fillColor: "transparent"
    property color strokeColor: "transparent"
    property real strokeWidth: 0
    property real radiusTopLeft: 0
    property real radiusTopRight: 0
    property real radiusBottomLeft: 0
    property real radiusBottomRight: 0

    // Every input of the shape repaints: a row's corners change as its run grows.
    onFillColorChanged: requestPaint()
    onStrokeColorChanged: requestPaint()
    onStrokeWidthChanged: requestPaint()
    onRadiusTopLeftChanged: requestPaint()
    onRadiusTopRightChanged: requestPaint()
    onRadiusBottomLeftChanged: requestPaint()
    onRadiusBottomRightChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const inset = strokeWidth / 2
        const w = width - strokeWidth
        const h = height - strokeWidth
        if (w <= 0 || h <= 0)
            return
        const limit = Math.min(w, h) / 2
        const tl = Math.min(radiusTopLeft, limit), tr = Math.min(radiusTopRight, limit)
        const bl = Math.min(radiusBottomLeft, limit), br = Math.min(radiusBottomRight, limit)
        ctx.beginPath()
        ctx.moveTo(inset + tl, inset)
        ctx.lineTo(inset + w - tr, inset)
        ctx.arcTo(inset + w, inset, inset + w, inset + tr, tr)
        ctx.lineTo(inset + w, inset + h - br)
        ctx.arcTo(inset + w, inset + h, inset + w - br, inset + h, br)
        ctx.lineTo(inset + bl, inset + h)
        ctx.arcTo(inset, inset + h, inset, inset + h - bl, bl)
        ctx.lineTo(inset, inset + tl)
        ctx.arcTo(inset, inset, inset + tl, inset, tl)
        ctx.closePath()
        ctx.fillStyle = fillColor
        ctx.fill()
        if (strokeWidth > 0) {
            ctx.lineWidth = strokeWidth
            ctx.strokeStyle = strokeColor
            ctx.stroke()
        }
    }
}
