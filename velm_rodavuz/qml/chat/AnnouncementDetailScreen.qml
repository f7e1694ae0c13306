import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// A group's active announcements, one per page, with the segments to pick one.
Page {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    readonly property color primary: colors ? colors.primary : "#6750A4"
    readonly property color muted: colors ? colors.outline : "#79747E"
    readonly property color onSurface: colors ? colors.onSurface : "#1C1B1F"
    implicitWidth: 420
    implicitHeight: 760

    background: Rectangle { color: screen.colors ? screen.colors.background : "white" }

    header: ToolBar {
        contentHeight: 56
        background: Rectangle { color: screen.colors ? screen.colors.surface : "#F6F6F6" }
        RowLayout {
            anchors.fill: parent
            spacing: 8
            ToolButton {
                visible: screen.pages !== null
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 22; tint: Material.foreground } }
                Accessible.name: "Back"
                onClicked: screen.pages.pop()
            }
            // One segment per announcement; a tap moves the pager there.
            RowLayout {
                objectName: "announcementSegments"
                visible: screen.model.showIndicator
                Layout.fillWidth: true
                spacing: 0
                Repeater {
                    model: screen.model.showIndicator ? screen.model.count : 0
                    delegate: Item {
                        id: segment
                        required property int index
                        Layout.fillWidth: true
                        implicitHeight: 24
                        Rectangle {
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.margins: 2
                            anchors.verticalCenter: parent.verticalCenter
                            height: 4
                            radius: 2
                            color: segment.index === screen.model.currentIndex
                                   ? screen.primary : Qt.rgba(screen.muted.r, screen.muted.g, screen.muted.b, 0.3)
                            Behavior on color { ColorAnimation { duration: 200 } }
                        }
                        Clickable {
                            tapHandled: true
                            anchors.fill: parent
                            accessibleName: "Announcement " + (segment.index + 1)
                            onTapped: pager.animateTo(segment.index)
                        }
                    }
                }
            }
            Label {
                textFormat: Text.PlainText
                visible: !screen.model.showIndicator
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "Announcement"
                font.pixelSize: 18
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            ToolButton {
                objectName: "dismissAnnouncement"
                visible: screen.model.canDismiss
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "campaign"; size: 22; tint: Material.foreground } }
                Accessible.name: "Dismiss announcement"
                ToolTip.text: "Dismiss announcement"
                ToolTip.visible: hovered
                onClicked: screen.model.confirmDismiss()
            }
        }
    }

    Label {
        textFormat: Text.PlainText
        anchors.centerIn: parent
        visible: screen.model.count === 0
        text: "No active announcements."
        color: screen.muted
    }

    ListView {
        id: pager
        objectName: "announcementPager"
        anchors.fill: parent
        visible: screen.model.count > 0
        orientation: ListView.Horizontal
        snapMode: ListView.SnapOneItem
        highlightRangeMode: ListView.StrictlyEnforceRange
        highlightMoveDuration: 250
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        model: screen.model.pages
        currentIndex: screen.model.currentIndex
        onCurrentIndexChanged: if (currentIndex >= 0) screen.model.currentIndex = currentIndex
        function animateTo(index) { currentIndex = index }
        delegate: Flickable {
            id: page
            required property var modelData
            required property int index
            width: pager.width
            height: pager.height
            contentHeight: column.implicitHeight + 32
            clip: true
            ColumnLayout {
                id: column
                x: 20
                y: 16
                width: page.width - 40
                spacing: 12
                Label {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: page.modelData.caption
                    font.pixelSize: 13
                    color: screen.muted
                }
                Label {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: page.modelData.text
                    font.pixelSize: 20
                    lineHeight: 1.45
                    wrapMode: Text.Wrap
                    horizontalAlignment: page.modelData.rightToLeft ? Text.AlignRight : Text.AlignLeft
                    LayoutMirroring.enabled: page.modelData.rightToLeft
                }
                Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(screen.muted.r, screen.muted.g, screen.muted.b, 0.3) }
                Button {
                    flat: false
                    Material.background: Qt.rgba(screen.primary.r, screen.primary.g, screen.primary.b, 0.16)
                    Material.foreground: screen.primary
                    text: "Go to message"
                    icon.source: ""
                    Accessible.name: text
                    onClicked: screen.model.goToMessage(page.index)
                }
            }
        }
    }
}
