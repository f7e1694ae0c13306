import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// "New group": the name, people picked by exact username (up to 49), and "Create".
Page {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    readonly property color muted: colors ? colors.outline : "#757575"
    readonly property color primary: colors ? colors.primary : Material.accentColor
    readonly property color fieldColor: colors ? colors.surfaceContainer : "#F3F3F3"
    implicitWidth: 480
    implicitHeight: 640

    background: Rectangle { color: screen.colors ? screen.colors.background : "white" }

    header: ToolBar {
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
                text: "New group"
                font.bold: true
                font.pixelSize: 20
            }
            ToolButton {
                objectName: "createButton"
                enabled: !screen.model.creating
                Layout.rightMargin: 8
                Accessible.name: "Create"
                onClicked: screen.model.create()
                contentItem: Item {
                    implicitWidth: Math.max(createLabel.implicitWidth, 20)
                    implicitHeight: 20
                    Label {
                        id: createLabel
                        anchors.centerIn: parent
                        visible: !screen.model.creating
                        text: "Create"
                        font.bold: true
                        color: screen.primary
                    }
                    BusyIndicator {
                        anchors.centerIn: parent
                        width: 20
                        height: 20
                        running: screen.model.creating
                        visible: running
                    }
                }
            }
        }
    }

    component RoundedField: TextField {
        leftPadding: 12
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        background: Rectangle {
            radius: 12
            color: screen.fieldColor
            border.width: parent.activeFocus ? 2 : 1
            border.color: parent.activeFocus ? screen.primary : screen.muted
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.topMargin: 16
        spacing: 0

        RoundedField {
            objectName: "groupNameField"
            placeholderText: "Group name"
            text: screen.model.groupName
            onTextEdited: screen.model.groupName = text
            Accessible.name: "Group name"
        }
        Item { implicitHeight: 16 }
        RoundedField {
            objectName: "memberSearchField"
            leftPadding: 40
            placeholderText: "Enter username"
            text: screen.model.query
            onTextEdited: screen.model.query = text
            Accessible.name: "Enter username"
            GlyphIcon { x: 12; anchors.verticalCenter: parent.verticalCenter; glyph: "search"; size: 20; tint: screen.muted }
        }
        Label {
            Layout.leftMargin: 16
            Layout.topMargin: 12
            text: "Up to 49 others (50 including you)"
            font.pixelSize: 12
            color: screen.muted
        }

        Flow {
            objectName: "memberChips"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 12
            visible: screen.model.chips.length > 0
            spacing: 8
            Repeater {
                model: screen.model.chips
                delegate: Rectangle {
                    id: chip
                    required property var modelData
                    radius: 16
                    height: 32
                    width: chipRow.implicitWidth + 20
                    color: screen.fieldColor
                    border.width: 1
                    border.color: screen.muted
                    RowLayout {
                        id: chipRow
                        anchors.centerIn: parent
                        spacing: 6
                        Label {
                            textFormat: Text.PlainText
                            visible: chip.modelData.title !== ""
                            text: chip.modelData.title
                            font.pixelSize: 13
                            elide: Text.ElideRight
                            Layout.maximumWidth: 180
                        }
                        UserNameShimmerBar { visible: chip.modelData.title === ""; implicitWidth: 72; fontSize: 12 }
                        AbstractButton {
                            implicitWidth: 18
                            implicitHeight: 18
                            Accessible.name: "Remove " + chip.modelData.title
                            onClicked: screen.model.removeMember(chip.modelData.id)
                            contentItem: GlyphIcon { glyph: "close"; size: 16; tint: screen.muted }
                        }
                    }
                }
            }
        }

        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 16
            visible: screen.model.searching
            running: visible
        }

        ListView {
            objectName: "memberResults"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.topMargin: 8
            visible: !screen.model.searching
            model: screen.model.rows
            clip: true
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
                        radiusPx: 22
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
                            font.pixelSize: 16
                            font.weight: Font.DemiBold
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                        }
                        UserNameShimmerBar { visible: row.modelData.title === ""; implicitWidth: 150 }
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
    }
}
