import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import "../components"

// How long a chat of the chat list stays muted; closed without a choice, it tells the screen so.
BottomSheet {
    id: durationSheet
    // The chat list screen whose row it is about.
    required property QtObject host
    objectName: "muteDurationSheet"
    colors: host.colors
    property bool chosen: false
    onAboutToShow: chosen = false
    onClosed: if (!chosen) host.screenState.muteFor(-1)
    Label {
        x: 20
        height: 40
        verticalAlignment: Text.AlignVCenter
        text: "Mute notifications"
        color: host.textColor
        font.pixelSize: 18
        font.weight: Font.DemiBold
    }
    Repeater {
        model: [{"label": "For 8 hours", "seconds": 28800}, {"label": "For 1 week", "seconds": 604800},
                {"label": "Always", "seconds": 0}]
        delegate: SheetEntry {
            required property var modelData
            title: modelData.label
            tint: host.textColor
            onClicked: {
                durationSheet.chosen = true
                host.screenState.muteFor(modelData.seconds)
            }
        }
    }
}
