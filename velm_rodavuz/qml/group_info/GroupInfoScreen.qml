import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// A group's details: its picture and name, "Starred", the members with their roles and
// what an admin may do with them, the pending invitations, leaving the group, and the
// group's images, videos, documents and links.
Page {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    readonly property color primary: colors ? colors.primary : "#6750A4"
    readonly property color errorColor: colors ? colors.error : "#B3261E"
    readonly property color muted: colors ? colors.outline : "#79747E"
    readonly property color onSurface: colors ? colors.onSurface : "#1C1B1F"
    readonly property color amber: "#FFA000"
    readonly property bool content: model.pageState === "content"
    implicitWidth: 420
    implicitHeight: 760

    background: Rectangle { color: screen.colors ? screen.colors.background : "white" }

    header: ToolBar {
        contentHeight: 48
        background: Rectangle { color: screen.colors ? screen.colors.surface : "#F6F6F6" }
        RowLayout {
            anchors.fill: parent
            ToolButton {
                visible: screen.pages !== null
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 22; tint: Material.foreground } }
                Accessible.name: "Back"
                // While selecting, back ends the selection instead.
                onClicked: screen.model.media.selectionMode ? screen.model.media.clearSelection() : screen.pages.pop()
            }
            Item { Layout.fillWidth: true }
            ToolButton {
                objectName: "groupMoreMenu"
                visible: screen.content
                enabled: !screen.model.busy
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "more"; size: 22; tint: Material.foreground } }
                Accessible.name: "More"
                ToolTip.text: "More"
                ToolTip.visible: hovered
                onClicked: groupMenu.open()
                Menu {
                    id: groupMenu
                    // A popup takes its theme from the window, not from where it is declared.
                    Material.theme: parent ? parent.Material.theme : Material.Light
                    y: parent.height
                    MenuItem {
                        objectName: "editGroupEntry"
                        visible: screen.model.isAdmin
                        height: visible ? 48 : 0
                        text: "Edit group"
                        Accessible.name: text
                        onTriggered: screen.model.editGroup()
                    }
                    MenuItem {
                        objectName: "leaveGroupEntry"
                        height: 48
                        text: "Leave group"
                        Material.foreground: screen.errorColor
                        Accessible.name: text
                        onTriggered: screen.model.leave()
                    }
                }
            }
        }
    }

    BusyIndicator {
        anchors.centerIn: parent
        running: screen.model.pageState === "loading"
        visible: running
    }

    Label {
        textFormat: Text.PlainText
        objectName: "groupInfoError"
        anchors.centerIn: parent
        width: parent.width - 48
        visible: screen.model.pageState === "error"
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: screen.model.errorText
    }

    ListView {
        id: list
        objectName: "groupMemberList"
        anchors.fill: parent
        visible: screen.content
        clip: true
        model: screen.model.members
        boundsBehavior: Flickable.DragOverBounds

        add: Transition {
            NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 260; easing.type: Easing.InQuad }
            NumberAnimation { property: "scale"; from: 0.96; to: 1; duration: 260; easing.type: Easing.InOutQuad }
        }
        remove: Transition {
            NumberAnimation { property: "opacity"; to: 0; duration: 260; easing.type: Easing.InQuad }
        }
        displaced: Transition { NumberAnimation { property: "y"; duration: 260; easing.type: Easing.InOutQuad } }

        header: ColumnLayout {
            width: list.width
            spacing: 0
            Item { visible: !screen.model.online; Layout.preferredHeight: 80; Layout.fillWidth: true }
            GroupAvatar {
                id: groupAvatar
                objectName: "groupInfoAvatar"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 16
                avatarState: screen.model.groupAvatar
                radiusPx: 48
                colors: screen.colors
                MouseArea {
                    anchors.fill: parent
                    Accessible.name: "Group picture"
                    onClicked: screen.model.openAvatar(groupAvatar.mapToItem(null, 0, 0, groupAvatar.width, groupAvatar.height))
                }
            }
            Label {
                textFormat: Text.PlainText
                objectName: "groupInfoName"
                Layout.fillWidth: true
                Layout.margins: 12
                text: screen.model.shownName
                font.pixelSize: 22
                font.weight: Font.DemiBold
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            // The circular "Starred" action.
            Item {
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: starred.implicitWidth
                implicitHeight: starred.implicitHeight
                ColumnLayout {
                    id: starred
                    spacing: 8
                    Rectangle {
                        Layout.alignment: Qt.AlignHCenter
                        width: 54; height: 54; radius: 27
                        color: Qt.rgba(screen.amber.r, screen.amber.g, screen.amber.b, 0.15)
                        GlyphIcon { anchors.centerIn: parent; glyph: "star"; size: 26; tint: screen.amber }
                    }
                    Label { Layout.alignment: Qt.AlignHCenter; text: "Starred"; font.pixelSize: 12; font.weight: Font.Medium; color: screen.amber }
                }
                MouseArea {
                    objectName: "starredAction"
                    anchors.fill: parent
                    Accessible.name: "Starred"
                    onClicked: screen.model.openStarred()
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 8
                Layout.topMargin: 16
                Label {
                    textFormat: Text.PlainText
                    objectName: "memberCount"
                    Layout.fillWidth: true
                    text: screen.model.memberCountText
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                }
                ToolButton {
                    objectName: "inviteMembers"
                    visible: screen.model.isAdmin
                    enabled: !screen.model.busy
                    contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "person_add"; size: 22; tint: screen.primary } }
                    Accessible.name: "Invite members"
                    ToolTip.text: "Invite members"
                    ToolTip.visible: hovered
                    onClicked: screen.model.addMembers()
                }
            }
        }

        delegate: ItemDelegate {
            id: tile
            required property var member
            width: list.width
            enabled: !screen.model.busy
            Accessible.name: member.nameless ? "Member" : member.label
            // Another member's row opens the sheet about that person.
            onClicked: if (!tile.member.own) screen.model.openMemberActions(tile.member.userId)
            contentItem: RowLayout {
                spacing: 12
                UserAvatar {
                    avatarState: tile.member.avatar
                    radiusPx: 22
                    initials: tile.member.initial
                    background: tile.member.background
                    foreground: tile.member.foreground
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    Label {
                        textFormat: Text.PlainText
                        objectName: "memberName"
                        Layout.fillWidth: true
                        visible: !tile.member.nameless
                        text: tile.member.label
                        font.pixelSize: 15
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    UserNameShimmerBar { visible: tile.member.nameless; implicitWidth: 160 }
                    // The admin badge.
                    Rectangle {
                        visible: tile.member.admin && !tile.member.nameless
                        radius: 8
                        color: Qt.rgba(screen.primary.r, screen.primary.g, screen.primary.b, 0.12)
                        border.color: Qt.rgba(screen.primary.r, screen.primary.g, screen.primary.b, 0.30)
                        border.width: 0.6
                        implicitWidth: badge.implicitWidth + 12
                        implicitHeight: badge.implicitHeight + 4
                        Row {
                            id: badge
                            anchors.centerIn: parent
                            spacing: 3
                            GlyphIcon { anchors.verticalCenter: parent.verticalCenter; glyph: "shield"; size: 12; tint: screen.primary }
                            Label { text: "Admin"; font.pixelSize: 11; font.weight: Font.DemiBold; color: screen.primary }
                        }
                    }
                }
                ToolButton {
                    objectName: "messageMember"
                    visible: !tile.member.own
                    enabled: !screen.model.busy
                    implicitWidth: 40
                    implicitHeight: 40
                    contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "chat_bubble_outline"; size: 22; tint: screen.primary } }
                    Accessible.name: "Message"
                    ToolTip.text: "Message"
                    ToolTip.visible: hovered
                    onClicked: screen.model.openDirectChat(tile.member.userId)
                }
                ToolButton {
                    objectName: "memberMenu"
                    visible: tile.member.menu.length > 0
                    enabled: !screen.model.busy
                    contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "more"; size: 22; tint: Material.foreground } }
                    Accessible.name: "Member actions"
                    onClicked: memberMenu.open()
                    Menu {
                        id: memberMenu
                        // A popup takes its theme from the window, not from where it is declared.
                        Material.theme: parent ? parent.Material.theme : Material.Light
                        y: parent.height
                        Repeater {
                            model: tile.member.menu
                            MenuItem {
                                required property var modelData
                                height: 40
                                text: modelData.text
                                Material.foreground: modelData.key === "remove_member" ? screen.errorColor : screen.onSurface
                                Accessible.name: text
                                onTriggered: {
                                    if (modelData.key === "make_admin") screen.model.promote(tile.member.userId)
                                    else if (modelData.key === "remove_admin") screen.model.demote(tile.member.userId)
                                    else screen.model.removeMember(tile.member.userId)
                                }
                            }
                        }
                    }
                }
            }
        }

        footer: ColumnLayout {
            width: list.width
            spacing: 0
            readonly property Item tabBar: mediaTabs.tabBar
            Button {
                objectName: "seeAllMembers"
                visible: screen.model.seeAllText !== ""
                Layout.leftMargin: 8
                flat: true
                text: screen.model.seeAllText
                Accessible.name: text
                onClicked: screen.model.showAll()
            }
            Label {
                textFormat: Text.PlainText
                visible: screen.model.pendingInvites.length > 0
                Layout.leftMargin: 16
                Layout.topMargin: 12
                text: "Pending invites (" + screen.model.pendingInvites.length + ")"
                font.pixelSize: 14
                font.bold: true
                color: screen.primary
            }
            Repeater {
                model: screen.model.pendingInvites
                RowLayout {
                    id: invite
                    required property var modelData
                    Layout.fillWidth: true
                    Layout.margins: 12
                    spacing: 12
                    UserAvatar {
                        avatarState: invite.modelData.avatar
                        radiusPx: 22
                        initials: invite.modelData.initial
                        background: invite.modelData.background
                        foreground: invite.modelData.foreground
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label { textFormat: Text.PlainText; Layout.fillWidth: true; text: invite.modelData.title; font.weight: Font.DemiBold; elide: Text.ElideRight }
                        Label { text: "Awaiting acceptance"; font.pixelSize: 12; color: screen.muted }
                    }
                    Button {
                        flat: true
                        text: "Cancel"
                        enabled: !screen.model.busy
                        Accessible.name: "Cancel invite to " + invite.modelData.title
                        onClicked: screen.model.cancelInvite(invite.modelData.userId)
                    }
                }
            }
            Rectangle {
                Layout.fillWidth: true
                Layout.topMargin: 8
                implicitHeight: 1
                color: Qt.rgba(screen.muted.r, screen.muted.g, screen.muted.b, 0.28)
            }
            ProfileMediaTabsView {
                id: mediaTabs
                Layout.fillWidth: true
                tabs: screen.model.media
                overlay: mediaOverlays
                scroller: list
                colors: screen.colors
            }
        }
    }

    // Pulled down past the top and let go: the server's rows again; the spinner stays
    // until that read ends.
    PullToRefresh {
        objectName: "groupInfoPull"
        anchors.top: list.top
        anchors.horizontalCenter: list.horizontalCenter
        visible: screen.content
        flickable: list
        refreshing: screen.model.refreshing
        onRefresh: screen.model.refresh()
    }

    // The tab bar stays at the top once the header has scrolled away.
    ProfileSegmentedTabs {
        id: pinnedTabs
        objectName: "pinnedMediaTabs"
        anchors { left: list.left; right: list.right; top: list.top }
        z: 1
        opaque: true
        tabs: screen.model.media
        colors: screen.colors
        visible: {
            const bar = list.footerItem ? list.footerItem.tabBar : null
            if (!screen.content || !bar) return false
            void [list.contentY, list.contentHeight, list.height]
            return bar.mapToItem(list, 0, 0).y < 0
        }
    }

    // The offline banner across the top.
    Rectangle {
        objectName: "offlineBanner"
        visible: screen.content && !screen.model.online
        anchors { left: parent.left; right: parent.right; top: parent.top }
        implicitHeight: offlineRow.implicitHeight + 24
        color: screen.colors ? screen.colors.surfaceContainer : "#ECE6F0"
        RowLayout {
            id: offlineRow
            anchors { left: parent.left; right: parent.right; top: parent.top; margins: 12 }
            spacing: 12
            GlyphIcon { Layout.alignment: Qt.AlignTop; glyph: "wifi_off"; size: 22; tint: screen.primary }
            Label {
                Layout.fillWidth: true
                text: "You're offline. Showing members from this device — connect to the internet to refresh."
                wrapMode: Text.Wrap
                lineHeight: 1.35
                color: screen.onSurface
            }
        }
    }

    ProfileMediaOverlays { id: mediaOverlays; anchors.fill: parent; z: 5; tabs: screen.model.media; colors: screen.colors }
    MediaViewerHost { anchors.fill: parent; z: 6 }

    // A tapped member's sheet, and its "Forward" and "Set nickname" over it.
    Loader {
        active: screen.model.memberSheet !== null
        sourceComponent: Component {
            AvatarActionsSheetView { model: screen.model.memberSheet; colors: screen.colors }
        }
    }
    Loader {
        active: screen.model.personActions !== null
        sourceComponent: Component {
            ForwardSheetView { model: screen.model.personActions.forwardSheet; colors: screen.colors }
        }
    }
    Loader {
        active: screen.model.personActions !== null
        sourceComponent: Component {
            NicknameDialog {
                dialog: screen.model.personActions.nicknameDialog
                colors: screen.colors
                onCancelled: screen.model.personActions.closeNicknameDialog()
            }
        }
    }

    // The forward of a message of the tabs or the gallery, over this page.
    Loader {
        active: screen.model.forwardSheet !== null
        sourceComponent: Component {
            ForwardSheetView { model: screen.model.forwardSheet; colors: screen.colors }
        }
    }

    // While an action runs nothing below reacts.
    Rectangle {
        objectName: "busyLayer"
        anchors.fill: parent
        visible: screen.model.busy
        color: Qt.rgba(0, 0, 0, 0.08)
        MouseArea { anchors.fill: parent; hoverEnabled: true; Accessible.name: "Working" }
        BusyIndicator { anchors.centerIn: parent; running: parent.visible }
    }
}
