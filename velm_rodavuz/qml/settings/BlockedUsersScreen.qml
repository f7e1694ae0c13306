import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// "Blocked users": who the user blocked and what each block covers, with "Unblock".
Page {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    readonly property color muted: colors ? colors.outline : "#757575"
    implicitWidth: 400
    implicitHeight: 640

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
                onClicked: screen.pages.pop()
            }
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: screen.pages !== null ? 0 : 16
                text: "Blocked users"
                font.bold: true
                font.pixelSize: 20
            }
        }
    }

    BusyIndicator { anchors.centerIn: parent; running: screen.model.loading; visible: running }

    Label {
        textFormat: Text.PlainText
        objectName: "blockedError"
        anchors.centerIn: parent
        width: parent.width - 48
        visible: !screen.model.loading && screen.model.errorText.length > 0
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: screen.model.errorText
    }

    Label {
        objectName: "blockedEmpty"
        anchors.centerIn: parent
        visible: !screen.model.loading && screen.model.errorText.length === 0 && screen.model.rows.length === 0
        text: "You haven't blocked anyone."
        color: screen.muted
    }

    ListView {
        id: list
        anchors.fill: parent
        visible: !screen.model.loading && screen.model.errorText.length === 0 && screen.model.rows.length > 0
        model: screen.model.rows
        clip: true
        // Pulled down past the top and let go: load again.
        onDragEnded: if (contentY < -72) screen.model.reload()
        delegate: ColumnLayout {
            id: row
            required property var modelData
            required property int index
            width: list.width
            spacing: 0
            Rectangle {
                visible: row.index > 0
                Layout.fillWidth: true
                implicitHeight: 1
                color: Qt.rgba(screen.muted.r, screen.muted.g, screen.muted.b, 0.25)
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 12
                spacing: 14
                Rectangle {
                    width: 40; height: 40; radius: 20
                    color: screen.colors ? screen.colors.surfaceContainer : "#EEEEEE"
                    GlyphIcon { anchors.centerIn: parent; glyph: "block"; size: 22; tint: screen.muted }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label { textFormat: Text.PlainText; Layout.fillWidth: true; text: row.modelData.title; font.pixelSize: 15; elide: Text.ElideRight; maximumLineCount: 1 }
                    Label { textFormat: Text.PlainText; Layout.fillWidth: true; text: row.modelData.subtitle; font.pixelSize: 12; color: screen.muted; elide: Text.ElideRight; maximumLineCount: 1 }
                }
                BusyIndicator {
                    visible: row.modelData.unblocking
                    running: visible
                    implicitWidth: 20
                    implicitHeight: 20
                }
                Button {
                    objectName: "unblock_" + row.modelData.id
                    visible: !row.modelData.unblocking
                    text: "Unblock"
                    flat: true
                    Accessible.name: "Unblock " + row.modelData.title
                    onClicked: screen.model.unblockUser(row.modelData.id)
                }
            }
        }
    }
}
