import QtQuick

// A local picture clipped to a box with rounded corners: fitted inside it (contain) or
// cropping to fill it (cover), decoded at a reduced size. Until the picture is there the
// box shows its backing colour; "failed" tells a file that could not be decoded.
Canvas {
    id: picture
    property url source
    property int decodeSize: 560
    property bool cover: false
    property color backing: "transparent"
    property real radiusTop: 16
    property real radiusBottom: 16
    readonly property bool failed: probe.status === Image.Error
    readonly property bool ready: probe.status === Image.Ready

    // Tells the picture's size and whether it decodes; the canvas draws its own copy.
    Image {
        id: probe
        visible: false
        source: picture.source
        asynchronous: true
        sourceSize.width: picture.decodeSize
        sourceSize.height: picture.decodeSize
        onStatusChanged: picture.requestPaint()
    }

    onSourceChanged: if (source != "") loadImage(source)
    Component.onCompleted: if (source != "") loadImage(source)
    onImageLoaded: requestPaint()

    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()
    onBackingChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const w = width, h = height
        if (w <= 0 || h <= 0)
            return
        const t = Math.min(radiusTop, w / 2, h / 2), b = Math.min(radiusBottom, w / 2, h / 2)
        ctx.beginPath()
        ctx.moveTo(t, 0)
        ctx.lineTo(w - t, 0)
        ctx.arcTo(w, 0, w, t, t)
        ctx.lineTo(w, h - b)
        ctx.arcTo(w, h, w - b, h, b)
        ctx.lineTo(b, h)
        ctx.arcTo(0, h, 0, h - b, b)
        ctx.lineTo(0, t)
        ctx.arcTo(0, 0, t, 0, t)
        ctx.closePath()
        ctx.clip()
        ctx.fillStyle = backing
        ctx.fillRect(0, 0, w, h)
        if (probe.status !== Image.Ready || probe.implicitWidth <= 0 || probe.implicitHeight <= 0 || !isImageLoaded(source))
            return
        const iw = probe.implicitWidth, ih = probe.implicitHeight
        const scale = cover ? Math.max(w / iw, h / ih) : Math.min(w / iw, h / ih)
        const dw = iw * scale, dh = ih * scale
        ctx.drawImage(source, (w - dw) / 2, (h - dh) / 2, dw, dh)
    }
}
