import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// "Add <name> to": the groups the user administers that the contact is not in.
Page {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    readonly property color muted: colors ? colors.outline : "#757575"
    implicitWidth: 440
    implicitHeight: Math.min(560, column.implicitHeight + 32)

    background: Rectangle { color: screen.colors ? screen.colors.surface : "white"; radius: 16 }

    ColumnLayout {
        id: column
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
        Label {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: screen.model.title
            font.weight: Font.DemiBold
            font.pixelSize: 18
            maximumLineCount: 2
            wrapMode: Text.Wrap
            elide: Text.ElideRight
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Groups you administer"
            font.pixelSize: 13
            color: screen.muted
        }
        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            visible: screen.model.loading
            running: visible
        }
        Label {
            textFormat: Text.PlainText
            objectName: "noGroups"
            Layout.fillWidth: true
            visible: !screen.model.loading && screen.model.rows.length === 0
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: screen.model.emptyText
            color: screen.muted
        }
        ListView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: contentHeight
            visible: screen.model.rows.length > 0
            clip: true
            interactive: contentHeight > height
            model: screen.model.rows
            delegate: ItemDelegate {
                id: row
                required property var modelData
                width: ListView.view.width
                enabled: screen.model.invitingId === ""
                Accessible.name: modelData.name
                onClicked: screen.model.invite(modelData.id)
                contentItem: RowLayout {
                    spacing: 12
                    GroupAvatar { avatarState: row.modelData.avatar; radiusPx: 20; colors: screen.colors }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label { textFormat: Text.PlainText; text: row.modelData.name; elide: Text.ElideRight; Layout.fillWidth: true }
                        Label { textFormat: Text.PlainText; text: row.modelData.subtitle; color: screen.muted; font.pixelSize: 12 }
                    }
                    BusyIndicator { implicitWidth: 20; implicitHeight: 20; visible: row.modelData.inviting; running: visible }
                }
            }
        }
    }
}
