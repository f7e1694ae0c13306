import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

// The settings page: for now its Appearance section with the "Theme" row, whose dialog
// switches the theme at once.
Page {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    readonly property color muted: colors ? colors.outline : "#757575"
    readonly property color primary: colors ? colors.primary : Material.accentColor
    implicitWidth: 400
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
                text: "Settings"
                font.bold: true
                font.pixelSize: 20
            }
        }
    }

    ColumnLayout {
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 16 }
        spacing: 8

        Label {
            text: "Appearance"
            color: screen.primary
            font.pixelSize: 14
            font.bold: true
        }
        ItemDelegate {
            objectName: "themeRow"
            Layout.fillWidth: true
            Accessible.name: "Theme"
            onClicked: themeDialog.open()
            contentItem: ColumnLayout {
                spacing: 2
                Label { text: "Theme"; font.pixelSize: 16 }
                Label { text: screen.model.themeLabel; color: screen.muted; font.pixelSize: 13 }
            }
        }
    }

    Dialog {
        id: themeDialog
        objectName: "themeDialog"
        title: "Choose Theme"
        modal: true
        width: 320
        x: (screen.width - width) / 2
        y: (screen.height - height) / 2 - screen.header.height
        ColumnLayout {
            anchors.fill: parent
            spacing: 0
            Repeater {
                model: screen.model.themeChoices
                delegate: RadioButton {
                    required property int index
                    required property string modelData
                    Layout.fillWidth: true
                    text: modelData
                    checked: screen.model.themeMode === index
                    Accessible.name: modelData
                    onClicked: {
                        screen.model.chooseTheme(index)
                        themeDialog.close()
                    }
                }
            }
        }
    }
}
