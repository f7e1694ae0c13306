import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// A conversation's header: back or close, the avatar and title that open the details, the
// auto-delete mark, the member count, the offline mark, the call button and the menu; the
// selection bar and the in-chat search bar take its place while they are open.
ToolBar {
    id: bar
    required property QtObject model
    property QtObject colors: null
    readonly property color primary: colors ? colors.primary : "#6750A4"
    // The close control beside the list, and the search bar's filters.
    signal closeRequested()
    signal filtersRequested()

    Material.elevation: 0
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 4
        anchors.rightMargin: 8
        spacing: 12
        ToolButton {
            visible: bar.model.showBack
            contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 22; tint: Material.foreground } }
            Accessible.name: "Back"
            onClicked: bar.model.back()
        }
        // Beside the list the conversation closes instead (as Escape does).
        ToolButton {
            objectName: "closeConversation"
            visible: !bar.model.showBack
            contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: 22; tint: Material.foreground } }
            Accessible.name: "Close chat"
            ToolTip.visible: hovered
            ToolTip.text: "Close chat"
            onClicked: bar.closeRequested()
        }
        // The notes chat's notebook, the group's picture, or the peer's.
        Item {
            objectName: "headerAvatar"
            implicitWidth: 32
            implicitHeight: 32
            NoteToSelfAvatar { visible: bar.model.isNoteToSelf; radiusPx: 16 }
            GroupAvatar {
                objectName: "headerGroupAvatar"
                visible: !bar.model.isNoteToSelf && bar.model.isGroupChat
                avatarState: bar.model.groupAvatar
                radiusPx: 16
                colors: bar.colors
            }
            UserAvatar {
                visible: !bar.model.isNoteToSelf && !bar.model.isGroupChat
                avatarState: bar.model.peerAvatar
                radiusPx: 16
                initials: bar.model.avatarLetter
                background: bar.primary
                foreground: bar.colors ? bar.colors.onPrimary : "white"
            }
            MouseArea {
                objectName: "headerAvatarArea"
                anchors.fill: parent
                enabled: bar.model.hasDetails
                cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                Accessible.name: "Open details"
                onClicked: bar.model.openDetails()
            }
        }
        Label {
            id: titleLabel
            objectName: "chatTitle"
            textFormat: Text.PlainText
            text: bar.model.title
            font.pixelSize: 16
            elide: Text.ElideRight
            // The clock and the member chip follow the text itself, not the bar's end. The
            // whole text's width, rounded up: whole pixels are never a fraction short of it.
            Layout.fillWidth: true
            Layout.preferredWidth: Math.ceil(titleMetrics.advanceWidth) + 1
            Layout.maximumWidth: Layout.preferredWidth
            Accessible.role: Accessible.Heading
            Accessible.name: text
            MouseArea {
                objectName: "headerTitleArea"
                anchors.fill: parent
                enabled: bar.model.hasDetails
                cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                Accessible.name: bar.model.isGroupChat ? "Group info" : "Contact info"
                onClicked: bar.model.openDetails()
            }
        }
        TextMetrics {
            id: titleMetrics
            font: titleLabel.font
            text: titleLabel.text
        }
        // The auto-delete rule that covers this chat: its own in amber, the default one
        // in the primary colour, with the period.
        Row {
            id: retentionMark
            objectName: "retentionIndicator"
            readonly property QtObject rule: bar.model.retention
            readonly property color tint: retentionMark.rule && retentionMark.rule.indicator === "custom"
                                          ? "#FFB300" : bar.primary
            visible: retentionMark.rule !== null && retentionMark.rule.shown
            spacing: 3
            Accessible.role: Accessible.StaticText
            Accessible.name: "Auto-delete " + (retentionMark.rule ? retentionMark.rule.durationLabel : "")
            GlyphIcon {
                anchors.verticalCenter: parent.verticalCenter
                glyph: "schedule"
                size: 16
                tint: retentionMark.tint
            }
            Label {
                objectName: "retentionDuration"
                visible: text.length > 0
                anchors.verticalCenter: parent.verticalCenter
                textFormat: Text.PlainText
                text: retentionMark.rule ? retentionMark.rule.durationLabel : ""
                font.pixelSize: 12
                font.weight: Font.DemiBold
                color: retentionMark.tint
            }
        }
        Rectangle {
            visible: bar.model.isGroupChat && bar.model.memberCount > 0
            radius: 10
            color: Qt.rgba(bar.primary.r, bar.primary.g, bar.primary.b, 0.25)
            implicitWidth: chip.implicitWidth + 16
            implicitHeight: 22
            Row {
                id: chip
                anchors.centerIn: parent
                spacing: 3
                GlyphIcon { anchors.verticalCenter: parent.verticalCenter; glyph: "group"; size: 14; tint: Material.foreground }
                Label {
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: bar.model.memberCount
                    font.pixelSize: 12
                    font.bold: true
                }
            }
        }
        Item { Layout.fillWidth: true }
        OfflineAppBarIcon { objectName: "offlineAppBarIcon" }
        ToolButton {
            objectName: "headerCallButton"
            readonly property QtObject call: bar.model.callButton
            visible: call !== null && call.visible && bar.model.callOffered
            enabled: call !== null && call.enabled
            contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "call"; size: 22; tint: Material.foreground } }
            Accessible.name: "Voice call"
            // The call screen opens over a pointer that has not moved, so the button
            // stays hovered beneath it: a placed call hides the tip until the pointer leaves.
            property bool tapped: false
            onHoveredChanged: if (!hovered) tapped = false
            ToolTip.visible: hovered && !tapped
            ToolTip.text: call !== null ? call.tooltip : "Voice call"
            onClicked: { tapped = true; call.tap() }
        }
        ChatHeaderMenu { model: bar.model; colors: bar.colors }
    }
    // The selection and search bars are made when first used: the header is made with
    // every opening of a chat.
    OnDemand {
        anchors.fill: parent
        z: 2
        wanted: bar.model.selection.active
        sourceComponent: Component {
            MessageSelectionBar { selection: bar.model.selection; colors: bar.colors }
        }
    }
    OnDemand {
        anchors.fill: parent
        z: 3
        wanted: bar.model.search.active
        sourceComponent: Component {
            InChatSearchBar {
                search: bar.model.search
                colors: bar.colors
                onFiltersRequested: bar.filtersRequested()
            }
        }
    }
}
