import QtQuick

// A section icon that cross-fades from its outline to its filled form when selected
// (300 ms, ease in and out) and draws its small extra figure as it fills.
Item {
    id: icon
    property string type: "chat"
    property bool selected: false
    property color activeColor: "black"
    property color inactiveColor: "gray"
    property bool dark: false
    property real t: selected ? 1 : 0
    Behavior on t { NumberAnimation { duration: 300; easing.type: Easing.InOutQuad } }
    readonly property color tint: Qt.rgba(inactiveColor.r + (activeColor.r - inactiveColor.r) * t,
                                          inactiveColor.g + (activeColor.g - inactiveColor.g) * t,
                                          inactiveColor.b + (activeColor.b - inactiveColor.b) * t,
                                          inactiveColor.a + (activeColor.a - inactiveColor.a) * t)
    width: type === "students" ? 24 * 1.3 : 24
    height: 24
    onTChanged: canvas.requestPaint()
    onTintChanged: canvas.requestPaint()

    Canvas {
        id: canvas
        anchors.fill: parent
        function shape(ctx, w, h) {
            ctx.beginPath()
            if (icon.type === "chat") {
                ctx.moveTo(0.15 * w, 0.15 * h); ctx.lineTo(0.85 * w, 0.15 * h); ctx.lineTo(0.85 * w, 0.7 * h)
                ctx.lineTo(0.35 * w, 0.7 * h); ctx.lineTo(0.15 * w, 0.88 * h); ctx.closePath()
            } else if (icon.type === "calendar") {
                ctx.rect(0.15 * w, 0.2 * h, 0.7 * w, 0.68 * h)
            } else {
                ctx.moveTo(0.1 * w, 0.4 * h); ctx.lineTo(0.5 * w, 0.2 * h); ctx.lineTo(0.9 * w, 0.4 * h)
                ctx.lineTo(0.5 * w, 0.6 * h); ctx.closePath()
            }
        }
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const w = width, h = height, t = icon.t
            ctx.lineWidth = 2
            ctx.strokeStyle = icon.tint
            ctx.globalAlpha = 1 - t
            shape(ctx, w, h); ctx.stroke()
            ctx.globalAlpha = t
            ctx.fillStyle = icon.tint
            shape(ctx, w, h); ctx.fill()
            ctx.globalAlpha = 1
            if (icon.type === "chat") {
                if (t < 0.6) {
                    ctx.fillStyle = icon.tint
                    ctx.globalAlpha = Math.max(0, Math.min(1, 1 - 1.5 * t))
                    for (const x of [0.32, 0.5, 0.68]) {
                        ctx.beginPath(); ctx.arc(x * w, 0.42 * h, Math.max(0.1, 1 - t), 0, 2 * Math.PI); ctx.fill()
                    }
                }
                if (t > 0.4) {
                    const d = Math.max(0, Math.min(1, (t - 0.4) / 0.6))
                    ctx.globalAlpha = d
                    ctx.strokeStyle = icon.dark ? "black" : "white"
                    ctx.lineWidth = 1.8
                    ctx.lineCap = "round"
                    for (const y of [0.35, 0.45, 0.55]) {
                        ctx.beginPath(); ctx.moveTo(0.5 * w - 0.18 * w * d, y * h); ctx.lineTo(0.5 * w + 0.18 * w * d, y * h); ctx.stroke()
                    }
                }
            } else if (icon.type === "calendar" && t > 0.3) {
                const a = Math.max(0, Math.min(1, (t - 0.3) / 0.7))
                ctx.globalAlpha = a
                ctx.fillStyle = icon.dark ? "white" : "black"
                ctx.fillRect(0.18 * w, 0.42 * h, 0.64 * w, 0.42 * h)
                ctx.fillStyle = icon.dark ? "black" : "white"
                for (const x of [0.3, 0.5, 0.7]) for (const y of [0.52, 0.72]) {
                    ctx.beginPath(); ctx.arc(x * w, y * h, Math.max(0.1, 0.04 * w * a), 0, 2 * Math.PI); ctx.fill()
                }
            }
        }
    }
}
