import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import "../components"

// Who reacted with what: "All" and each emoji's count on top, then one row per reaction
// with the person's avatar and name and the emoji; the user's own rows take it back. The
// list stands at most 40 % of the window high, then scrolls.
Popup {
    id: sheet
    objectName: "reactorsSheet"
    required property QtObject model
    property QtObject colors: null
    readonly property color fill: colors ? colors.surface : "#FFFFFF"
    readonly property color fg: colors ? colors.onSurface : "#1C1B1F"
    readonly property color primary: colors ? colors.primary : "#6750A4"
    readonly property color chipFill: colors ? colors.surfaceContainerHighest : "#E6E0E9"
    readonly property color divider: colors ? colors.outline : "#79747E"
    // Colour emoji, as the emoji panel draws them.
    readonly property string emojiFont: "Noto Color Emoji"
    readonly property real maxListHeight: (parent ? parent.height : 600) * model.maxListHeightFraction

    parent: Overlay.overlay
    modal: true
    Overlay.modal: ModalVeil {}
    focus: true
    Connections {
        target: sheet.model
        function onChanged() {
            if (sheet.model.open && !sheet.visible) sheet.open()
            else if (!sheet.model.open && sheet.visible) sheet.close()
        }
    }
    onClosed: if (model.open) model.dismiss()
    // Made on demand: the sheet may be made while its model is already open.
    Component.onCompleted: if (sheet.model.open) sheet.open()
    width: parent ? Math.min(560, parent.width) : 560
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    height: content.implicitHeight + 36
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    background: Rectangle {
        color: sheet.fill
        radius: 16
        Rectangle { anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom; height: 16; color: sheet.fill }
    }

    Rectangle {
        anchors.horizontalCenter: parent.horizontalCenter
        y: 10
        width: 40; height: 4; radius: 2
        color: sheet.divider
    }

    Column {
        id: content
        y: 24
        width: parent.width

        Flow {
            x: 16
            width: parent.width - 32
            spacing: 8
            Rectangle {
                width: allLabel.implicitWidth + 20
                height: 30
                radius: 16
                color: Qt.rgba(sheet.primary.r, sheet.primary.g, sheet.primary.b, 0.15)
                Text {
                    id: allLabel
                    textFormat: Text.PlainText
                    anchors.centerIn: parent
                    text: sheet.model.allLabel
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    color: sheet.primary
                }
            }
            Repeater {
                model: sheet.model.emojiCounts
                delegate: Rectangle {
                    id: head
                    required property var modelData
                    width: headRow.implicitWidth + 20
                    height: 30
                    radius: 16
                    color: sheet.chipFill
                    Row {
                        id: headRow
                        anchors.centerIn: parent
                        spacing: 4
                        Text { textFormat: Text.PlainText; anchors.verticalCenter: parent.verticalCenter; text: head.modelData.emoji; font.family: sheet.emojiFont; font.pixelSize: 18 }
                        Text {
                            textFormat: Text.PlainText
                            anchors.verticalCenter: parent.verticalCenter
                            text: head.modelData.count
                            font.pixelSize: 14
                            font.weight: Font.Medium
                            color: sheet.fg
                        }
                    }
                }
            }
        }
        Item { width: 1; height: 12 }
        Rectangle { width: parent.width; height: 1; color: Qt.rgba(sheet.divider.r, sheet.divider.g, sheet.divider.b, 0.5) }

        Item {
            visible: sheet.model.loading
            width: parent.width
            height: visible ? 64 : 0
            BusyIndicator { anchors.centerIn: parent; running: parent.visible; width: 40; height: 40 }
        }

        ListView {
            id: list
            objectName: "reactorsList"
            visible: !sheet.model.loading
            width: parent.width
            height: visible ? Math.min(contentHeight, sheet.maxListHeight) : 0
            clip: true
            interactive: contentHeight > height
            boundsBehavior: Flickable.StopAtBounds
            model: sheet.model.rows
            ScrollIndicator.vertical: ScrollIndicator {}
            delegate: Item {
                id: reactor
                required property var modelData
                required property int index
                objectName: "reactorRow_" + index
                width: list.width
                height: 56
                Row {
                    x: 16
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 12
                    UserAvatar {
                        anchors.verticalCenter: parent.verticalCenter
                        avatarState: reactor.modelData.avatar
                        radiusPx: 20
                        initials: reactor.modelData.initial
                        background: reactor.modelData.background
                        foreground: reactor.modelData.foreground
                    }
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        Text {
                            textFormat: Text.PlainText
                            text: reactor.modelData.title
                            font.pixelSize: 15
                            font.weight: reactor.modelData.mine ? Font.DemiBold : Font.Normal
                            color: sheet.fg
                        }
                        Text {
                            visible: reactor.modelData.mine
                            text: "tap to remove"
                            font.pixelSize: 12
                            font.italic: true
                            color: Qt.rgba(sheet.fg.r, sheet.fg.g, sheet.fg.b, 0.6)
                        }
                    }
                }
                Text {
                    textFormat: Text.PlainText
                    anchors.right: parent.right
                    anchors.rightMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    text: reactor.modelData.emoji
                    font.family: sheet.emojiFont
                    font.pixelSize: 20
                }
                Clickable {
                    anchors.fill: parent
                    tapHandled: reactor.modelData.mine
                    accessibleName: reactor.modelData.mine ? "Remove your reaction" : reactor.modelData.title
                    onTapped: sheet.model.tapRow(reactor.index)
                }
            }
        }
    }
}
