import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// A group's newest active announcement above its messages, with how many more there are:
// a tap opens the announcements, an admin's long press offers to dismiss it. No announcement,
// no space.
Rectangle {
    id: banner
    required property QtObject model
    property QtObject colors: null
    readonly property color primary: colors ? colors.primary : "#6750A4"
    readonly property color textColor: colors ? colors.onSurface : "#1C1B1F"
    readonly property color muted: colors ? colors.outline : "#79747E"

    visible: model.visible
    implicitHeight: visible ? 37 : 0
    color: colors ? colors.surfaceContainerHighest : "#E6E0E9"
    Behavior on color { ColorAnimation { duration: 200 } }

    RowLayout {
        id: row
        objectName: "announcementRow"
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: 36
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 8
        // The megaphone is the icon font's: an emoji would draw as a box.
        GlyphIcon { glyph: "campaign"; size: 14; tint: banner.textColor }
        Label {
            textFormat: Text.PlainText
            objectName: "announcementText"
            Layout.fillWidth: true
            text: banner.model.text
            color: banner.textColor
            font.pixelSize: 12
            font.weight: Font.Medium
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Label {
            textFormat: Text.PlainText
            visible: banner.model.moreText !== ""
            text: banner.model.moreText
            color: banner.muted
            font.pixelSize: 11
            font.weight: Font.DemiBold
        }
    }
    Rectangle {
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: 1
        color: Qt.alpha(banner.muted, 0.3)
    }
    Accessible.role: Accessible.Button
    Accessible.name: banner.model.text
    TapHandler {
        onTapped: banner.model.open()
        onLongPressed: banner.model.showAdminMenu()
    }

    // The admin's menu: opened and closed by the model.
    Connections {
        target: banner.model
        function onChanged() {
            if (banner.model.adminMenuOpen && !adminMenu.visible) adminMenu.open()
            else if (!banner.model.adminMenuOpen && adminMenu.visible) adminMenu.close()
        }
    }
    BottomSheet {
        id: adminMenu
        objectName: "announcementAdminMenu"
        colors: banner.colors
        onClosed: banner.model.closeAdminMenu()
        SheetEntry {
            glyph: "campaign"
            title: "Dismiss announcement"
            subtitle: "Removes it from the banner. The message stays in the chat."
            tint: banner.primary
            subtitleColor: banner.muted
            onClicked: banner.model.dismissFromMenu()
        }
    }
}
