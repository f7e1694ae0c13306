import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

// A group's active announcements above its messages: the one on show (a tap shows it in
// the chat), a step to the next when there are more, and, for admins, a dismiss.
Rectangle {
    id: banner
    required property QtObject model
    property QtObject colors: null
    readonly property color primary: colors ? colors.primary : "#6750A4"
    readonly property color textColor: colors ? colors.onSurface : "#1C1B1F"

    visible: model.visible
    implicitHeight: visible ? 52 : 0
    color: colors ? colors.surfaceContainer : "#F3EDF7"

    Rectangle { width: 3; height: parent.height; color: banner.primary }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 4
        spacing: 10
        GlyphIcon { glyph: "campaign"; size: 22; tint: banner.primary }
        Column {
            Layout.fillWidth: true
            Label {
                textFormat: Text.PlainText
                text: banner.model.position !== "" ? "Announcement · " + banner.model.position : "Announcement"
                color: banner.primary
                font.pixelSize: 12
                font.weight: Font.DemiBold
            }
            Label {
                textFormat: Text.PlainText
                width: parent.width
                text: banner.model.text
                color: banner.textColor
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
        ToolButton {
            visible: banner.model.count > 1
            contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "keyboard_down"; size: 20; tint: banner.textColor } }
            Accessible.name: "Next announcement"
            onClicked: banner.model.next()
        }
        ToolButton {
            visible: banner.model.canDismiss
            contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: 20; tint: banner.textColor } }
            Accessible.name: "Dismiss announcement"
            ToolTip.text: "Dismiss announcement"
            onClicked: banner.model.dismiss()
        }
    }
    TapHandler { onTapped: banner.model.open() }
}
