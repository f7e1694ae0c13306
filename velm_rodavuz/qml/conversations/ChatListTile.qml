import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// One conversation row: avatar, title with block and mute marks, the preview (or the
// draft), the delivery dot of the user's own last message, the time and the unread marks.
Item {
    id: tile
    property QtObject colors: null
    property string title
    property string preview
    property string timeText
    property int unreadCount: 0
    property string unreadBadge
    property string username
    property string avatarKey
    property string avatarInitial: "?"
    property color avatarBackground: "#E0E0E0"
    property color avatarForeground: "#334155"
    property string statusDot
    // The "read" dot's colour: the seen colour of the user's sent-bubble preset.
    property color seenDotColor: "#4AB54B"
    property bool selected: false
    property bool blocked: false
    property bool muted: false
    property bool unreadMention: false
    property bool isGroup: false
    property bool nameLoading: false
    property string draft
    property bool isNoteToSelf: false
    property string senderPrefix
    property bool senderPrefixLoading: false
    property bool viewOnce: false
    property bool interactive: true
    // A group row's avatar state (null for the other rows).
    property QtObject groupAvatar: null
    // A person's picture state; none: the initial.
    property QtObject userAvatar: null
    // The auto-delete rule over the chat (a RetentionBadge); none: no badge.
    property QtObject retentionBadge: null

    signal tapped()
    signal longPressed()
    signal avatarTapped()

    readonly property bool hasUnread: unreadCount > 0
    readonly property color primary: colors ? colors.primary : "#6750A4"
    readonly property color primaryText: colors ? colors.onPrimary : "#FFFFFF"
    readonly property color surfaceText: colors ? colors.onSurface : "#1C1B1F"
    readonly property color outline: colors ? colors.outline : "#79747E"
    readonly property color errorColor: colors ? colors.error : "#B3261E"
    readonly property color container: colors ? colors.surfaceContainerHighest : "#DDDDDD"
    readonly property color highlight: colors ? colors.primaryContainer : "#000000"
    readonly property color previewColor: hasUnread ? surfaceText : outline

    implicitWidth: 450
    implicitHeight: 72
    opacity: interactive ? 1 : 0.55

    Rectangle {
        anchors.fill: parent
        objectName: "rowBackground"
        color: tile.selected ? Qt.alpha(tile.highlight, 0.3)
             : rowArea.pressed ? Qt.alpha(tile.container, 0.5)
             : rowArea.containsMouse ? Qt.alpha(tile.container, 0.25) : "transparent"
    }

    MouseArea {
        id: rowArea
        anchors.fill: parent
        enabled: tile.interactive
        hoverEnabled: true
        pressAndHoldInterval: 300
        // A right click is the pointer's long press.
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        cursorShape: Qt.PointingHandCursor
        Accessible.role: Accessible.Button
        Accessible.name: tile.isNoteToSelf ? "my notes" : tile.title
        onClicked: mouse => mouse.button === Qt.RightButton ? tile.longPressed() : tile.tapped()
        onPressAndHold: mouse => { if (mouse.button === Qt.LeftButton) tile.longPressed() }
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 12

        Item {
            Layout.preferredWidth: 48
            Layout.preferredHeight: 48
            // Only the row's own kind of disc is made: most rows are one person's.
            Loader {
                sourceComponent: tile.isNoteToSelf ? notesDisc : (tile.groupAvatar !== null ? groupDisc : personDisc)
            }
            Component {
                id: notesDisc
                NoteToSelfAvatar { radiusPx: 24 }
            }
            Component {
                id: groupDisc
                GroupAvatar {
                    avatarState: tile.groupAvatar
                    radiusPx: 24
                    colors: tile.colors
                }
            }
            Component {
                id: personDisc
                UserAvatar {
                    avatarState: tile.userAvatar
                    radiusPx: 24
                    initials: tile.avatarInitial
                    background: tile.avatarBackground
                    foreground: tile.avatarForeground
                }
            }
            // The chat's own rule in amber, the default rule in the primary colour. Each
            // mark of a row is made only while the row has it: most rows have none.
            Loader {
                active: tile.retentionBadge !== null && tile.retentionBadge.shown
                z: 1
                x: parent.width - 17
                y: parent.height - 17
                sourceComponent: Component {
                    Rectangle {
                        objectName: "retentionBadge"
                        readonly property color tint: tile.retentionBadge && tile.retentionBadge.indicator === "custom"
                                                      ? "#FFB300" : tile.primary
                        width: 18
                        height: 18
                        radius: 9
                        color: tile.colors ? tile.colors.surface : "#FFFBFE"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: "Auto-delete"
                        GlyphIcon {
                            anchors.centerIn: parent
                            glyph: "schedule"
                            size: 14
                            tint: parent.tint
                        }
                    }
                }
            }
            MouseArea {
                anchors.fill: parent
                enabled: tile.interactive && !tile.isNoteToSelf
                cursorShape: Qt.PointingHandCursor
                Accessible.role: Accessible.Button
                Accessible.name: "Avatar of " + (tile.title.trim().length > 0 ? tile.title : "this chat")
                onClicked: tile.avatarTapped()
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4

            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                // The bars stand in while a name loads, and are made only then.
                Loader {
                    active: tile.nameLoading
                    visible: active
                    sourceComponent: Component {
                        UserNameShimmerBar {
                            implicitWidth: 168
                            fontSize: titleLabel.font.pixelSize
                        }
                    }
                }
                Label {
                    id: titleLabel
                    textFormat: Text.PlainText
                    objectName: "rowTitle"
                    visible: !tile.nameLoading
                    Layout.fillWidth: !tile.blocked && !tile.muted && !tile.isNoteToSelf
                    // The whole text's width, rounded up: the layout's whole pixels are never
                    // a fraction short of it, and a title once cut narrower is not held there.
                    Layout.preferredWidth: Math.ceil(titleMetrics.advanceWidth) + 1
                    Layout.maximumWidth: Layout.preferredWidth
                    text: tile.isNoteToSelf ? "my notes" : tile.title
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                    color: tile.surfaceText
                }
                TextMetrics {
                    id: titleMetrics
                    font: titleLabel.font
                    text: titleLabel.text
                }
                Loader {
                    active: tile.isNoteToSelf
                    visible: active
                    sourceComponent: Component {
                        GlyphIcon {
                            glyph: "pin"
                            tint: "#E53935"
                            size: 13
                            rotation: 34
                        }
                    }
                }
                Loader {
                    active: tile.blocked
                    visible: active
                    sourceComponent: Component {
                        GlyphIcon {
                            glyph: "block"
                            tint: tile.errorColor
                            size: 16
                        }
                    }
                }
                Loader {
                    active: tile.muted
                    visible: active
                    sourceComponent: Component {
                        GlyphIcon {
                            glyph: "bell_off"
                            tint: tile.outline
                            size: 15
                        }
                    }
                }
                Item { Layout.fillWidth: true }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 0
                Loader {
                    active: tile.draft.length > 0
                    visible: active
                    sourceComponent: Component {
                        Label {
                            text: "Draft: "
                            color: tile.errorColor
                            font.pixelSize: 13
                            font.weight: Font.Medium
                        }
                    }
                }
                Loader {
                    active: tile.draft.length === 0 && tile.senderPrefixLoading
                    visible: active
                    sourceComponent: Component {
                        UserNameShimmerBar {
                            implicitWidth: 76
                            fontSize: 13
                        }
                    }
                }
                Loader {
                    active: tile.draft.length === 0 && tile.senderPrefix.length > 0
                    visible: active
                    Layout.maximumWidth: 160
                    sourceComponent: Component {
                        Label {
                            textFormat: Text.PlainText
                            text: tile.senderPrefix
                            color: tile.previewColor
                            font.pixelSize: 13
                            font.weight: tile.viewOnce ? Font.DemiBold : (tile.hasUnread ? Font.Medium : Font.Normal)
                            elide: Text.ElideRight
                        }
                    }
                }
                Loader {
                    active: tile.draft.length === 0 && tile.viewOnce
                    visible: active
                    Layout.rightMargin: 6
                    sourceComponent: Component {
                        Rectangle {
                            width: 18
                            height: 18
                            radius: 9
                            color: "transparent"
                            border.color: tile.previewColor
                            border.width: 1
                            Label {
                                anchors.centerIn: parent
                                text: "x1"
                                font.pixelSize: 9
                                font.weight: Font.DemiBold
                                color: tile.previewColor
                            }
                        }
                    }
                }
                Label {
                    Layout.fillWidth: true
                    text: tile.draft.length > 0 ? tile.draft : (tile.viewOnce ? "View once" : tile.preview)
                    color: tile.draft.length > 0 ? tile.outline : tile.previewColor
                    font.pixelSize: 13
                    font.italic: tile.draft.length === 0 && tile.viewOnce
                    font.weight: tile.draft.length === 0 && tile.hasUnread ? Font.Medium : Font.Normal
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    textFormat: Text.PlainText
                }
                Rectangle {
                    objectName: "deliveryDot"
                    visible: tile.draft.length === 0 && tile.statusDot.length > 0
                    Layout.leftMargin: 6
                    width: 8
                    height: 8
                    radius: 4
                    color: tile.statusDot === "read" ? tile.seenDotColor : Qt.alpha(tile.outline, 0.7)
                }
            }
        }

        ColumnLayout {
            Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
            spacing: 4
            Label {
                textFormat: Text.PlainText
                Layout.alignment: Qt.AlignRight
                text: tile.timeText
                font.pixelSize: 12
                color: tile.hasUnread ? tile.primary : tile.outline
                font.weight: tile.hasUnread ? Font.DemiBold : Font.Normal
            }
            Loader {
                Layout.alignment: Qt.AlignRight
                active: tile.hasUnread || tile.unreadMention
                visible: active
                sourceComponent: Component {
                    // A layout, not a row: it draws the badge's number on whole pixels.
                    RowLayout {
                        spacing: 4
                        Loader {
                            active: tile.unreadMention
                            visible: active
                            sourceComponent: Component {
                                Rectangle {
                                    width: 18
                                    height: 18
                                    radius: 9
                                    color: tile.primary
                                    Label {
                                        anchors.centerIn: parent
                                        text: "@"
                                        color: tile.primaryText
                                        font.pixelSize: 12
                                        font.bold: true
                                    }
                                }
                            }
                        }
                        Loader {
                            active: tile.hasUnread
                            visible: active
                            sourceComponent: Component {
                                Rectangle {
                                    implicitWidth: Math.max(18, badge.implicitWidth + 10)
                                    implicitHeight: 18
                                    radius: 10
                                    color: tile.primary
                                    Label {
                                        id: badge
                                        textFormat: Text.PlainText
                                        anchors.centerIn: parent
                                        text: tile.unreadBadge
                                        color: tile.primaryText
                                        font.pixelSize: 12
                                        font.bold: true
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
