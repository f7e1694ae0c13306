import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// "Auto-delete for this chat": the default rule, off, or a custom rule (through the rule
// editor above it).
Popup {
    id: sheet
    objectName: "chatRetentionSheet"
    required property QtObject model
    property QtObject colors: null
    readonly property color fill: colors ? colors.surface : "#FFFFFF"
    readonly property color fg: colors ? colors.onSurface : "#1C1B1F"
    readonly property color primary: colors ? colors.primary : "#6750A4"
    readonly property color muted: colors ? colors.outline : "#79747E"
    readonly property color errorColor: colors ? colors.error : "#B3261E"

    parent: Overlay.overlay
    // The overlay does not pass the page's theme on.
    Material.theme: colors && colors.dark ? Material.Dark : Material.Light
    Material.accent: primary
    Material.foreground: fg
    modal: true
    // Material's dark dimming lightens the page; the backdrop dims towards black.
    Overlay.modal: Rectangle {
        color: sheet.colors && sheet.colors.dark ? Qt.rgba(0, 0, 0, 0.6) : "#99303030"
    }
    focus: true
    Connections {
        target: sheet.model
        function onChanged() {
            if (sheet.model.open && !sheet.visible) sheet.open()
            else if (!sheet.model.open && sheet.visible) sheet.close()
        }
    }
    width: parent ? Math.min(560, parent.width) : 560
    height: column.implicitHeight + 40
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: if (model.open) model.dismiss()
    // Made on demand: the sheet may be made while its model is already open.
    Component.onCompleted: if (sheet.model.open) sheet.open()

    RuleEditorSheetView { model: sheet.model.editor; colors: sheet.colors }

    background: Rectangle {
        color: sheet.fill
        radius: 16
        Rectangle { anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom; height: 16; color: sheet.fill }
    }

    ColumnLayout {
        id: column
        width: parent.width
        y: 16
        spacing: 4
        Label {
            text: "Auto-delete for this chat"
            font.pixelSize: 18
            font.weight: Font.DemiBold
            color: sheet.fg
            Layout.leftMargin: 16
            Layout.bottomMargin: 8
        }
        Repeater {
            model: sheet.model.choices
            delegate: ItemDelegate {
                required property var modelData
                required property int index
                Layout.fillWidth: true
                Accessible.name: modelData.title
                background: Rectangle {
                    color: modelData.chosen ? Qt.rgba(sheet.primary.r, sheet.primary.g, sheet.primary.b, 0.1) : "transparent"
                }
                onClicked: sheet.model.choose(index)
                contentItem: RowLayout {
                    spacing: 16
                    GlyphIcon { glyph: modelData.icon; size: 22; tint: modelData.danger ? sheet.errorColor : sheet.fg }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            textFormat: Text.PlainText
                            text: modelData.title
                            color: sheet.fg
                            font.weight: modelData.chosen ? Font.DemiBold : Font.Normal
                        }
                        Label {
                            textFormat: Text.PlainText
                            text: modelData.subtitle
                            color: sheet.muted
                            font.pixelSize: 12
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                    }
                    GlyphIcon { visible: modelData.chosen; glyph: "check_circle"; size: 22; tint: sheet.primary }
                }
            }
        }
    }
}
