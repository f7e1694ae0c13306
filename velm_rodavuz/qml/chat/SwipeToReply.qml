import QtQuick
import velm.widgets 1.0
import "../components"

// A message row that follows a drag to the right and starts a reply when let go past its
// trigger distance; the row's own taps and presses still reach its content. The gesture's
// rules are SwipeToReplyGesture's; this only moves the row and springs it back.
Item {
    id: swipe
    property bool isOwnMessage: false
    property bool swipeEnabled: true
    property color iconTint: "#79747E"
    default property alias content: holder.data
    signal reply()

    implicitHeight: holder.childrenRect.height
    height: implicitHeight

    SwipeToReplyGesture {
        id: gesture
        enabled: swipe.swipeEnabled
        isOwnMessage: swipe.isOwnMessage
        onReplyRequested: swipe.reply()
    }

    GlyphIcon {
        glyph: "reply"
        size: 20
        tint: swipe.iconTint
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        visible: gesture.offset > 0
        opacity: Math.min(1, gesture.offset / 40)
        scale: gesture.thresholdReached ? 1.15 : 1
    }

    Item {
        id: holder
        width: swipe.width
        height: childrenRect.height
        x: gesture.offset
        Behavior on x {
            enabled: !gesture.dragging
            NumberAnimation { duration: 200; easing.type: Easing.OutCubic }
        }
    }

    // Above the row, so it sees each press before the row's own text and taps take it; it
    // only watches (a passive grab), so they still get every event.
    Item {
        anchors.fill: parent
        z: 1
        PointHandler {
            id: pointer
            enabled: swipe.swipeEnabled
            acceptedButtons: Qt.LeftButton
            onActiveChanged: {
                if (active) gesture.pointerDown(point.position.x, point.position.y)
                else gesture.pointerUp()
            }
            onPointChanged: if (active) gesture.pointerMove(point.position.x, point.position.y)
            onCanceled: gesture.pointerCancel()
        }
    }
}
