import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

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
    property int tab: 0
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
                onClicked: screen.pages.pop()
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

    component EmptyState: ColumnLayout {
        property string glyph
        property string text
        anchors.centerIn: parent
        spacing: 8
        GlyphIcon { Layout.alignment: Qt.AlignHCenter; glyph: parent.glyph; size: 56; tint: screen.muted }
        Label { textFormat: Text.PlainText; Layout.alignment: Qt.AlignHCenter; text: parent.text; color: screen.muted; font.pixelSize: 15 }
    }

    Flickable {
        id: body
        anchors.fill: parent
        contentHeight: content.implicitHeight
        clip: true
        ColumnLayout {
            id: content
            width: body.width
            spacing: 0
            UserAvatar {
                objectName: "contactInfoAvatar"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 24
                avatarState: screen.model.avatar
                radiusPx: 50
                initials: screen.model.initial
                background: screen.model.avatarBackground
                foreground: screen.model.avatarForeground
                Clickable { anchors.fill: parent; tapHandled: true; accessibleName: "Profile picture"; onTapped: screen.model.openAvatarFullScreen() }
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
            // The four tabs with their counts.
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.topMargin: 8
                Layout.bottomMargin: 8
                spacing: 4
                Repeater {
                    model: screen.model.tabs
                    delegate: Rectangle {
                        id: tabChip
                        required property var modelData
                        required property int index
                        readonly property bool current: screen.tab === index
                        Layout.fillWidth: true
                        implicitHeight: 40
                        radius: 20
                        color: current ? Qt.rgba(screen.primary.r, screen.primary.g, screen.primary.b, 0.16) : "transparent"
                        border.width: 1
                        border.color: Qt.rgba(screen.muted.r, screen.muted.g, screen.muted.b, current ? 0 : 0.6)
                        Label {
                            textFormat: Text.PlainText
                            anchors.centerIn: parent
                            text: tabChip.modelData.label + " " + tabChip.modelData.count
                            font.pixelSize: 13
                            font.weight: tabChip.current ? Font.DemiBold : Font.Normal
                            color: tabChip.current ? screen.primary : Material.foreground
                        }
                        Clickable { anchors.fill: parent; tapHandled: true; accessibleName: tabChip.modelData.label; onTapped: screen.tab = tabChip.index }
                    }
                }
            }
            Item {
                Layout.fillWidth: true
                Layout.preferredHeight: Math.max(260, grid.visible ? grid.contentHeight + 4 : list.contentHeight + 16)
                GridView {
                    id: grid
                    objectName: "contactMediaGrid"
                    anchors.fill: parent
                    anchors.margins: 2
                    interactive: false
                    visible: (screen.tab === 0 || screen.tab === 1) && count > 0
                    cellWidth: width / 3
                    cellHeight: cellWidth
                    model: screen.tab === 0 ? screen.model.images : screen.tab === 1 ? screen.model.videos : []
                    delegate: Item {
                        id: cell
                        required property var modelData
                        required property int index
                        width: grid.cellWidth
                        height: grid.cellHeight
                        Rectangle {
                            anchors.fill: parent
                            anchors.margins: 1
                            color: screen.tile
                            clip: true
                            GlyphIcon {
                                anchors.centerIn: parent
                                visible: picture.status !== Image.Ready
                                glyph: screen.tab === 0 ? "broken_image" : "videocam"
                                size: 32
                                tint: screen.muted
                            }
                            Image {
                                id: picture
                                anchors.fill: parent
                                fillMode: Image.PreserveAspectCrop
                                asynchronous: true
                                sourceSize.width: 300
                                source: screen.tab === 0 ? (cell.modelData.exists ? "file://" + cell.modelData.path : "")
                                                         : (cell.modelData.thumbnail ? "file://" + cell.modelData.thumbnail : "")
                            }
                            Rectangle {
                                visible: screen.tab === 1
                                anchors.centerIn: parent
                                width: 36; height: 36; radius: 18
                                color: Qt.rgba(0, 0, 0, 0.45)
                                GlyphIcon { anchors.centerIn: parent; glyph: "play"; size: 22; tint: "white" }
                            }
                            Rectangle {
                                visible: screen.tab === 1 && (cell.modelData.duration ?? "") !== ""
                                anchors.right: parent.right
                                anchors.bottom: parent.bottom
                                anchors.margins: 4
                                width: durationLabel.implicitWidth + 8
                                height: durationLabel.implicitHeight + 2
                                radius: 4
                                color: Qt.rgba(0, 0, 0, 0.55)
                                Label { textFormat: Text.PlainText; id: durationLabel; anchors.centerIn: parent; text: cell.modelData.duration ?? ""; color: "white"; font.pixelSize: 11 }
                            }
                        }
                        Clickable {
                            tapHandled: true
                            anchors.fill: parent
                            accessibleName: screen.tab === 0 ? "Image" : "Video"
                            onTapped: screen.model.openMedia(screen.tab === 0 ? "images" : "videos", cell.index)
                        }
                    }
                }
                ListView {
                    id: list
                    objectName: "contactDocumentList"
                    anchors.fill: parent
                    anchors.topMargin: 8
                    interactive: false
                    visible: (screen.tab === 2 || screen.tab === 3) && count > 0
                    model: screen.tab === 2 ? screen.model.documents : screen.tab === 3 ? screen.model.links : []
                    delegate: ItemDelegate {
                        id: row
                        required property var modelData
                        required property int index
                        width: list.width
                        Accessible.name: screen.tab === 2 ? modelData.title : modelData.link
                        onClicked: screen.tab === 2 ? screen.model.openDocument(index) : screen.model.openLink(index)
                        contentItem: RowLayout {
                            spacing: 12
                            Rectangle {
                                width: 40; height: 40; radius: 20
                                color: Qt.rgba(screen.primary.r, screen.primary.g, screen.primary.b, 0.14)
                                GlyphIcon { anchors.centerIn: parent; glyph: screen.tab === 2 ? row.modelData.icon : "link"; size: 22; tint: screen.primary }
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                Label {
                                    textFormat: Text.PlainText
                                    Layout.fillWidth: true
                                    text: screen.tab === 2 ? row.modelData.title : row.modelData.link
                                    color: screen.tab === 2 ? screen.onSurface : screen.primary
                                    font.underline: screen.tab === 3
                                    elide: Text.ElideRight
                                    maximumLineCount: screen.tab === 2 ? 1 : 2
                                    wrapMode: screen.tab === 2 ? Text.NoWrap : Text.WrapAnywhere
                                }
                                Label {
                                    textFormat: Text.PlainText
                                    Layout.fillWidth: true
                                    visible: text !== ""
                                    text: row.modelData.subtitle
                                    font.pixelSize: 12
                                    color: screen.muted
                                    elide: Text.ElideRight
                                }
                            }
                        }
                    }
                }
                EmptyState {
                    visible: !grid.visible && !list.visible
                    glyph: ["image", "videocam", "insert_drive_file", "link"][screen.tab]
                    text: ["No images", "No videos", "No documents", "No links"][screen.tab]
                }
            }
        }
    }

    NicknameDialog {
        dialog: screen.model.nicknameDialog
        colors: screen.colors
        onCancelled: screen.model.closeNicknameDialog()
    }

    MediaViewerHost { anchors.fill: parent; z: 6 }
}
