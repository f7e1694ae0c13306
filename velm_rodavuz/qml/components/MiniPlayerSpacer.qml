import QtQuick
import QtQuick.Layouts
import velm.widgets 1.0

// Room for the mini player bars, which float 56 pixels below the window's top over every
// screen: what a screen lays out under its header starts below them instead of under them.
Item {
    objectName: "miniPlayerSpacer"
    property real headerHeight: 0
    readonly property int bars: (Playback.voiceVisible ? 42 : 0) + (Playback.docVisible ? 42 : 0)
    Layout.fillWidth: true
    Layout.preferredHeight: bars > 0 ? bars + Math.max(0, 56 - headerHeight) : 0
    Behavior on Layout.preferredHeight { NumberAnimation { duration: 200; easing.type: Easing.OutCubic } }
}
