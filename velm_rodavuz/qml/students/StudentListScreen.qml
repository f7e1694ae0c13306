import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// "Students": the enrolled children, each card with its notes' count; a card opens the notes.
Page {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    readonly property color muted: colors ? colors.outline : "#757575"
    readonly property color errorColor: colors ? colors.error : "#D32F2F"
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
                Layout.leftMargin: 16
                text: "Students"
                font.bold: true
                font.pixelSize: 20
            }
            ToolButton {
                objectName: "studentsRefresh"
                enabled: !screen.model.refreshing
                Accessible.name: "Refresh"
                contentItem: Item {
                    BusyIndicator { anchors.centerIn: parent; visible: screen.model.refreshing; running: visible; implicitWidth: 20; implicitHeight: 20 }
                    GlyphIcon { anchors.centerIn: parent; visible: !screen.model.refreshing; glyph: "refresh"; size: 22; tint: Material.foreground }
                }
                onClicked: screen.model.refresh()
            }
        }
    }

    BusyIndicator { anchors.centerIn: parent; running: screen.model.state === "loading"; visible: running }

    ColumnLayout {
        objectName: "studentsError"
        anchors.centerIn: parent
        width: parent.width - 48
        visible: screen.model.state === "error"
        spacing: 12
        GlyphIcon { Layout.alignment: Qt.AlignHCenter; glyph: "error_outline"; size: 56; tint: screen.errorColor }
        Label {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: screen.model.errorText
        }
        Button {
            Layout.alignment: Qt.AlignHCenter
            text: "Retry"
            Accessible.name: "Retry"
            onClicked: screen.model.retry()
        }
    }

    ColumnLayout {
        objectName: "studentsEmpty"
        anchors.centerIn: parent
        width: parent.width - 48
        visible: screen.model.state === "empty"
        spacing: 8
        GlyphIcon { Layout.alignment: Qt.AlignHCenter; glyph: "school"; size: 64; tint: screen.muted }
        Label { Layout.alignment: Qt.AlignHCenter; text: "No enrolled students"; font.pixelSize: 18 }
        Label { Layout.alignment: Qt.AlignHCenter; text: "Contact your nursery to enroll your child"; font.pixelSize: 13; color: screen.muted }
    }

    ListView {
        id: list
        objectName: "studentsList"
        anchors.fill: parent
        anchors.margins: 8
        visible: screen.model.state === "list"
        model: screen.model.rows
        clip: true
        spacing: 8
        // Pulled down past the top and let go: sync and load again.
        onDragEnded: if (contentY < -72) screen.model.refresh()
        delegate: Rectangle {
            id: card
            required property var modelData
            required property int index
            width: list.width
            implicitHeight: cardRow.implicitHeight + 24
            radius: 12
            color: screen.colors ? screen.colors.surfaceContainer : "#F2F2F2"
            RowLayout {
                id: cardRow
                anchors.fill: parent
                anchors.margins: 12
                spacing: 14
                Rectangle {
                    width: 44; height: 44; radius: 22
                    color: screen.colors ? screen.colors.primary : "#1976D2"
                    GlyphIcon { anchors.centerIn: parent; glyph: "person"; size: 24; tint: screen.colors ? screen.colors.onPrimary : "white" }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label { textFormat: Text.PlainText; Layout.fillWidth: true; text: card.modelData.name; font.bold: true; font.pixelSize: 16; elide: Text.ElideRight; maximumLineCount: 1 }
                    Label { textFormat: Text.PlainText; Layout.fillWidth: true; text: card.modelData.subtitle; font.pixelSize: 12; color: screen.muted; elide: Text.ElideRight; maximumLineCount: 1 }
                }
                Rectangle {
                    objectName: "noteBadge_" + card.index
                    visible: card.modelData.noteCount > 0
                    implicitWidth: Math.max(24, badgeText.implicitWidth + 12)
                    implicitHeight: 24
                    radius: 12
                    color: screen.colors ? screen.colors.primary : "#1976D2"
                    Label { id: badgeText; textFormat: Text.PlainText; anchors.centerIn: parent; text: card.modelData.noteCount; font.pixelSize: 12; font.bold: true; color: screen.colors ? screen.colors.onPrimary : "white" }
                }
                GlyphIcon { glyph: "chevron_right"; size: 22; tint: screen.muted }
            }
            MouseArea {
                anchors.fill: parent
                Accessible.name: "Notes for " + card.modelData.name
                Accessible.role: Accessible.Button
                onClicked: screen.model.openStudent(card.index)
            }
        }
    }
}
