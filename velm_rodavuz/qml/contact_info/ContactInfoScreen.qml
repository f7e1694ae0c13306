import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// The other person of a direct chat: picture and name, the actions, and the chat's images,
// videos, documents and links in four tabs.
Page {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    readonly property color primary: colors ? colors.primary : "#6750A4"
    readonly property color errorColor: colors ? colors.error : "#B3261E"
    readonly property color muted: colors ? colors.outline : "#79747E"
    readonly property color surface: colors ? colors.surface : "#FFFFFF"
    readonly property color onSurface: colors ? colors.onSurface : "#1C1B1F"
    readonly property color tile: colors ? colors.surfaceContainerHighest : "#E6E0E9"
    implicitWidth: 420
    implicitHeight: 760

    background: Rectangle { color: screen.colors ? screen.colors.background : "white" }

    header: ToolBar {
        contentHeight: 56
        background: Rectangle { color: screen.surface }
        RowLayout {
            anchors.fill: parent
            ToolButton {
                visible: screen.pages !== null
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 22; tint: Material.foreground } }
                Accessible.name: "Back"
                // While selecting, back ends the selection instead.
                onClicked: screen.model.media.selectionMode ? screen.model.media.clearSelection() : screen.pages.pop()
            }
            Label {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                // The name moves up into the bar once the header has scrolled away.
                opacity: body.contentY > 180 ? 1 : 0
                Behavior on opacity { NumberAnimation { duration: 150 } }
                text: screen.model.contactName
                font.pixelSize: 16
                elide: Text.ElideRight
            }
            ToolButton {
                objectName: "nicknameButton"
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "edit"; size: 22; tint: Material.foreground } }
                Accessible.name: screen.model.nicknameTip
                ToolTip.text: screen.model.nicknameTip
                ToolTip.visible: hovered
                onClicked: screen.model.openNicknameDialog()
            }
        }
    }

    component ActionButton: Item {
        id: action
        property string glyph
        property string label
        property color tint
        signal tapped()
        Layout.fillWidth: true
        implicitHeight: column.implicitHeight
        ColumnLayout {
            id: column
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 8
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                width: 54; height: 54; radius: 27
                color: Qt.rgba(action.tint.r, action.tint.g, action.tint.b, 0.15)
                GlyphIcon { anchors.centerIn: parent; glyph: action.glyph; size: 26; tint: action.tint }
            }
            Label { textFormat: Text.PlainText; Layout.alignment: Qt.AlignHCenter; text: action.label; font.pixelSize: 12; font.weight: Font.Medium; color: action.tint }
        }
        Clickable { anchors.fill: parent; tapHandled: true; accessibleName: action.label; onTapped: action.tapped() }
    }

    Flickable {
        id: body
        objectName: "contactInfoBody"
        anchors.fill: parent
        contentHeight: content.implicitHeight
        clip: true
        ColumnLayout {
            id: content
            width: body.width
            spacing: 0
            UserAvatar {
                id: contactAvatar
                objectName: "contactInfoAvatar"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 24
                avatarState: screen.model.avatar
                radiusPx: 50
                initials: screen.model.initial
                background: screen.model.avatarBackground
                foreground: screen.model.avatarForeground
                Clickable { anchors.fill: parent; tapHandled: true; accessibleName: "Profile picture"; onTapped: screen.model.openAvatarFullScreen(contactAvatar.mapToItem(null, 0, 0, contactAvatar.width, contactAvatar.height)) }
            }
            Label {
                textFormat: Text.PlainText
                objectName: "contactInfoName"
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                Layout.topMargin: 12
                text: screen.model.shownName
                font.pixelSize: 22
                font.weight: Font.Bold
                horizontalAlignment: Text.AlignHCenter
                elide: Text.ElideRight
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Label {
                textFormat: Text.PlainText
                objectName: "contactInfoSecondLine"
                visible: text !== ""
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                text: screen.model.secondLine
                font.pixelSize: 13
                color: screen.muted
                horizontalAlignment: Text.AlignHCenter
                elide: Text.ElideRight
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.topMargin: 20
                Layout.bottomMargin: 12
                ActionButton { visible: screen.model.showCall; glyph: "call"; label: "Call"; tint: "#388E3C"; onTapped: screen.model.startVoiceCall() }
                ActionButton { visible: screen.model.showStarred; glyph: "star"; label: "Starred"; tint: "#FFA000"; onTapped: screen.model.openStarredMessages() }
                ActionButton {
                    objectName: "blockAction"
                    glyph: screen.model.blocked ? "lock_open" : "block"
                    label: screen.model.blocked ? "Unblock" : "Block"
                    tint: screen.errorColor
                    onTapped: screen.model.toggleBlock()
                }
                ActionButton { glyph: "flag"; label: "Report"; tint: screen.errorColor; onTapped: screen.model.showReportDialog() }
            }
            Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(screen.muted.r, screen.muted.g, screen.muted.b, 0.28) }
            ProfileMediaTabsView {
                Layout.fillWidth: true
                tabs: screen.model.media
                overlay: mediaOverlays
                scroller: body
                colors: screen.colors
            }
        }
    }

    NicknameDialog {
        dialog: screen.model.nicknameDialog
        colors: screen.colors
        onCancelled: screen.model.closeNicknameDialog()
    }

    ProfileMediaOverlays { id: mediaOverlays; anchors.fill: parent; z: 5; tabs: screen.model.media; colors: screen.colors }
    MediaViewerHost { anchors.fill: parent; z: 6 }
}
