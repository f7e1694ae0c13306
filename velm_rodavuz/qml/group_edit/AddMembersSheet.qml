import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// "Invite members": people found by exact username, picked within the places left.
Page {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    readonly property color muted: colors ? colors.outline : "#757575"
    readonly property color primary: colors ? colors.primary : Material.accentColor
    readonly property color errorColor: colors ? colors.error : "#B3261E"
    readonly property color fieldColor: colors ? colors.surfaceContainer : "#F3F3F3"
    implicitWidth: 480
    implicitHeight: 600

    background: Rectangle { color: screen.colors ? screen.colors.surface : "white"; radius: 16 }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8

        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 40
            implicitHeight: 4
            radius: 2
            color: Qt.rgba(screen.muted.r, screen.muted.g, screen.muted.b, 0.4)
        }
        Label { text: "Invite members"; font.bold: true; font.pixelSize: 18 }
        Label {
            textFormat: Text.PlainText
            objectName: "capacity"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: screen.model.capacityText
            color: screen.model.full ? screen.errorColor : screen.muted
        }
        TextField {
            objectName: "inviteSearchField"
            Layout.fillWidth: true
            leftPadding: 40
            placeholderText: "Enter username"
            text: screen.model.query
            onTextEdited: screen.model.query = text
            Accessible.name: "Enter username"
            background: Rectangle { radius: 12; color: screen.fieldColor; border.width: 1; border.color: screen.muted }
            GlyphIcon { x: 12; anchors.verticalCenter: parent.verticalCenter; glyph: "search"; size: 20; tint: screen.muted }
        }
        ProgressBar {
            Layout.fillWidth: true
            visible: screen.model.searching
            indeterminate: true
        }
        Label {
            textFormat: Text.PlainText
            objectName: "inviteNote"
            visible: screen.model.note !== ""
            text: screen.model.note
            font.pixelSize: 12
            color: screen.muted
        }
        ListView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: screen.model.rows
            delegate: ItemDelegate {
                id: row
                required property var modelData
                required property int index
                width: ListView.view.width
                Accessible.name: modelData.subtitle
                onClicked: screen.model.toggle(index)
                contentItem: RowLayout {
                    spacing: 12
                    ColorfulAvatar {
                        radiusPx: 20
                        initials: row.modelData.initial
                        background: row.modelData.avatarBackground
                        foreground: row.modelData.avatarForeground
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            textFormat: Text.PlainText
                            visible: row.modelData.title !== ""
                            text: row.modelData.title
                            font.weight: Font.DemiBold
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                        }
                        UserNameShimmerBar { visible: row.modelData.title === ""; implicitWidth: 140 }
                        Label { textFormat: Text.PlainText; text: row.modelData.subtitle; color: screen.muted }
                    }
                    GlyphIcon {
                        glyph: row.modelData.selected ? "check_circle" : "radio_unchecked"
                        size: 24
                        tint: row.modelData.selected ? screen.primary : screen.muted
                    }
                }
            }
        }
        PrimaryButton {
            objectName: "sendInvites"
            Layout.fillWidth: true
            colors: screen.colors
            text: screen.model.sendText
            enabled: screen.model.canSend
            Accessible.name: text
            onClicked: screen.model.send()
        }
    }
}
