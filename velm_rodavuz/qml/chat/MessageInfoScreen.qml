import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// When one's own message was sent, and who has received and seen it.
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
                text: "Message info"
                font.pixelSize: 18
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
        }
    }

    component ErrorBody: ColumnLayout {
        property string text
        signal retry()
        spacing: 12
        Label {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: parent.text
        }
        Button {
            Layout.alignment: Qt.AlignHCenter
            highlighted: true
            text: "Retry"
            Accessible.name: text
            onClicked: parent.retry()
        }
    }

    component InfoRow: RowLayout {
        property string glyph
        property color dot: "transparent"
        property string title
        property string subtitle
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        spacing: 16
        Item {
            implicitWidth: 24
            implicitHeight: 24
            GlyphIcon { anchors.centerIn: parent; visible: parent.parent.glyph !== ""; glyph: parent.parent.glyph || "schedule"; size: 22; tint: screen.muted }
            Rectangle { anchors.centerIn: parent; visible: parent.parent.glyph === ""; width: 8; height: 8; radius: 4; color: parent.parent.dot }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label { textFormat: Text.PlainText; text: parent.parent.title; font.pixelSize: 15 }
            Label { textFormat: Text.PlainText; text: parent.parent.subtitle; font.pixelSize: 13; color: screen.muted }
        }
    }

    BusyIndicator {
        anchors.centerIn: parent
        running: screen.model.bodyState === "loading"
        visible: running
    }

    ErrorBody {
        objectName: "messageInfoError"
        anchors.centerIn: parent
        width: parent.width - 48
        visible: screen.model.bodyState === "loadError" || screen.model.bodyState === "rejected"
        text: screen.model.errorText
        onRetry: screen.model.retry()
    }

    Flickable {
        id: body
        anchors.fill: parent
        visible: screen.model.bodyState === "data"
        contentHeight: content.implicitHeight + 24
        boundsBehavior: Flickable.DragOverBounds
        clip: true
        // Pulled down past the top and let go: the server's answer again.
        onDragEnded: if (contentY < -72) screen.model.refresh()
        ColumnLayout {
            id: content
            width: body.width
            spacing: 8
            Item {
                Layout.fillWidth: true
                Layout.topMargin: 16
                implicitHeight: screen.model.previewBubble ? previewLoader.implicitHeight : box.implicitHeight
                // The row's own bubble, drawn as sent and taking no input.
                Loader {
                    id: previewLoader
                    active: screen.model.previewBubble !== null
                    width: parent.width
                    enabled: false
                    sourceComponent: MessageBubble {
                        bubble: screen.model.previewBubble
                        listWidth: previewLoader.width
                    }
                }
                Rectangle {
                    id: box
                    visible: screen.model.previewBubble === null
                    anchors.right: parent.right
                    anchors.rightMargin: 16
                    radius: 16
                    color: Qt.rgba(screen.primary.r, screen.primary.g, screen.primary.b, 0.18)
                    width: Math.min(320, previewLabel.implicitWidth + 28)
                    implicitHeight: previewLabel.implicitHeight + 20
                    Label {
                        id: previewLabel
                        textFormat: Text.PlainText
                        anchors.centerIn: parent
                        width: Math.min(implicitWidth, 292)
                        wrapMode: Text.Wrap
                        text: screen.model.previewText
                    }
                }
            }
            InfoRow { glyph: "schedule"; title: "Sent"; subtitle: screen.model.sentText }
            InfoRow {
                visible: !screen.model.isGroup
                glyph: ""; dot: Qt.rgba(screen.onSurface.r, screen.onSurface.g, screen.onSurface.b, 0.7)
                title: "Delivered"; subtitle: screen.model.deliveredText
            }
            InfoRow { visible: !screen.model.isGroup; glyph: ""; dot: "#4AB54B"; title: "Seen"; subtitle: screen.model.seenText }
            ColumnLayout {
                visible: screen.model.isGroup && screen.model.membersState === "waiting"
                Layout.fillWidth: true
                Layout.margins: 16
                ProgressBar { Layout.fillWidth: true; indeterminate: true; implicitHeight: 3 }
                Label { textFormat: Text.PlainText; text: "Loading member delivery details…"; color: screen.muted }
            }
            ColumnLayout {
                visible: screen.model.isGroup && screen.model.membersState === "memberError"
                Layout.fillWidth: true
                Layout.margins: 16
                Label {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: screen.model.serverError
                    color: screen.errorColor
                }
                Button { text: "Retry"; Accessible.name: text; onClicked: screen.model.retryMembers() }
            }
            Label {
                textFormat: Text.PlainText
                visible: screen.model.isGroup && screen.model.membersState === "noRecipients"
                Layout.fillWidth: true
                Layout.margins: 16
                wrapMode: Text.Wrap
                text: "Member delivery and seen details are available for group chats."
                color: screen.muted
            }
            Repeater {
                model: screen.model.isGroup && screen.model.membersState === "sections" ? screen.model.sections : []
                delegate: ColumnLayout {
                    id: section
                    required property var modelData
                    Layout.fillWidth: true
                    spacing: 4
                    Label {
                        textFormat: Text.PlainText
                        Layout.leftMargin: 16
                        Layout.topMargin: 12
                        text: section.modelData.title
                        color: section.modelData.color
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }
                    Repeater {
                        model: section.modelData.rows
                        delegate: RowLayout {
                            id: member
                            required property var modelData
                            Layout.fillWidth: true
                            Layout.leftMargin: 16
                            Layout.rightMargin: 16
                            spacing: 12
                            Item {
                                implicitWidth: 36
                                implicitHeight: 36
                                Rectangle {
                                    anchors.fill: parent
                                    radius: 18
                                    color: Qt.rgba(screen.primary.r, screen.primary.g, screen.primary.b, 0.2)
                                    Label { textFormat: Text.PlainText; anchors.centerIn: parent; text: member.modelData.name.charAt(0).toUpperCase(); font.bold: true }
                                }
                                Rectangle {
                                    visible: member.modelData.badge !== "none"
                                    width: 13; height: 13; radius: 6.5
                                    x: parent.width - 11; y: parent.height - 11
                                    color: member.modelData.badge === "seen" ? "#4AB54B" : screen.muted
                                    border.width: 2
                                    border.color: screen.surface
                                }
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 0
                                Label { textFormat: Text.PlainText; text: member.modelData.name; font.pixelSize: 15; elide: Text.ElideRight; Layout.fillWidth: true }
                                Label { textFormat: Text.PlainText; text: member.modelData.subtitle; font.pixelSize: 12; color: screen.muted }
                            }
                        }
                    }
                }
            }
        }
    }
}
