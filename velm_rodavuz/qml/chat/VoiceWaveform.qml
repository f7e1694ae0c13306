import QtQuick

// The seekable waveform strip of a voice note: one rounded bar per sample, the played ones
// in activeColor. A press seeks at once; a sideways drag moves the played bars with the
// pointer, holds swipe-to-reply back, and seeks once when it ends (also when cancelled).
Item {
    id: strip
    required property QtObject item
    property var bars: []
    property real progress: 0
    property color activeColor: "black"
    property color inactiveColor: "gray"
    property var dragProgress: undefined
    readonly property real effectiveProgress: dragProgress !== undefined ? dragProgress : progress
    readonly property int activeCount: Math.ceil(bars.length * effectiveProgress)
    readonly property var geometry: item ? item.geometry(bars.length, width, height) : ({})

    implicitHeight: 32
    Accessible.role: Accessible.Slider
    Accessible.name: "Voice message position"

    Repeater {
        model: strip.bars.length
        delegate: Rectangle {
            required property int index
            readonly property real w: strip.geometry.barWidth || 0
            readonly property real e: strip.bars[index]
            width: w
            height: e * strip.height + w
            radius: w / 2
            x: index * (w + (strip.geometry.gap || 0))
            y: (strip.height - e * strip.height) / 2 - w / 2
            color: index < strip.activeCount ? strip.activeColor : strip.inactiveColor
        }
    }

    function fractionAt(x) { return Math.max(0, Math.min(1, width > 0 ? x / width : 0)) }

    // A press seeks at once; a drag that follows seeks again where it ends.
    function endDrag() {
        const f = strip.dragProgress
        strip.dragProgress = undefined
        if (strip.item) {
            strip.item.seek(f)
            strip.item.setScrubbing(false)
        }
    }
    Component.onDestruction: if (dragProgress !== undefined && item) item.setScrubbing(false)

    MouseArea {
        anchors.fill: parent
        property real pressX: 0
        preventStealing: strip.dragProgress !== undefined
        onPressed: (mouse) => {
            pressX = mouse.x
            if (strip.item) strip.item.seek(strip.fractionAt(mouse.x))
        }
        onPositionChanged: (mouse) => {
            if (strip.dragProgress === undefined) {
                if (Math.abs(mouse.x - pressX) < 4)
                    return
                if (strip.item) strip.item.setScrubbing(true)
            }
            strip.dragProgress = strip.fractionAt(mouse.x)
        }
        onReleased: if (strip.dragProgress !== undefined) strip.endDrag()
        onCanceled: if (strip.dragProgress !== undefined) strip.endDrag()
    }
}
