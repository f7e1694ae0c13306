import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The "Auto-delete rule" sheet: action, period, categories and, for the app-wide rule, the
// chats it applies to; "Cancel", "Turn off" where offered, and "Save".
Popup {
    id: sheet
    objectName: "ruleEditorSheet"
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
    Component.onCompleted: if (model.open) open()
    width: parent ? Math.min(560, parent.width) : 560
    height: parent ? Math.min(parent.height, content.implicitHeight + 48) : 560
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: if (model.open) model.cancel()
    onOpened: days.text = model.customText

    background: Rectangle {
        color: sheet.fill
        radius: 16
        Rectangle { anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom; height: 16; color: sheet.fill }
    }

    Flickable {
        anchors.fill: parent
        anchors.margins: 16
        contentHeight: content.implicitHeight
        clip: true
        ColumnLayout {
            id: content
            width: parent.width
            spacing: 8
            Label { text: "Auto-delete rule"; font.pixelSize: 18; font.weight: Font.DemiBold; color: sheet.fg }
            RowLayout {
                visible: sheet.model.showAction
                spacing: 0
                Repeater {
                    model: [{ label: "Clear messages", value: "clear" }, { label: "Delete chat", value: "delete" }]
                    delegate: Button {
                        required property var modelData
                        text: modelData.label
                        Accessible.name: text
                        checkable: true
                        checked: sheet.model.action === modelData.value
                        font.bold: checked
                        Material.background: checked ? Qt.rgba(sheet.primary.r, sheet.primary.g, sheet.primary.b, 0.3) : undefined
                        onClicked: sheet.model.setAction(modelData.value)
                    }
                }
            }
            Label {
                textFormat: Text.PlainText
                text: sheet.model.explanation
                color: sheet.muted
                font.pixelSize: 13
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Label { text: "Older than"; color: sheet.fg; font.weight: Font.DemiBold; Layout.topMargin: 4 }
            Flow {
                Layout.fillWidth: true
                spacing: 8
                Repeater {
                    model: [{ label: "24 hours", days: 1 }, { label: "7 days", days: 7 }, { label: "30 days", days: 30 }]
                    delegate: Button {
                        required property var modelData
                        text: modelData.label
                        Accessible.name: text
                        checkable: true
                        checked: sheet.model.cutoffDays === modelData.days
                        font.bold: checked
                        Material.background: checked ? Qt.rgba(sheet.primary.r, sheet.primary.g, sheet.primary.b, 0.3) : undefined
                        onClicked: {
                            days.text = ""
                            sheet.model.choosePreset(modelData.days)
                        }
                    }
                }
                Button {
                    text: "Custom"
                    Accessible.name: text
                    checkable: true
                    checked: sheet.model.customPeriod
                    font.bold: checked
                    Material.background: checked ? Qt.rgba(sheet.primary.r, sheet.primary.g, sheet.primary.b, 0.3) : undefined
                    onClicked: sheet.model.chooseCustom()
                }
            }
            TextField {
                id: days
                objectName: "ruleDays"
                visible: sheet.model.customPeriod
                placeholderText: "Days"
                Accessible.name: "Days"
                inputMethodHints: Qt.ImhDigitsOnly
                Layout.preferredWidth: 160
                onTextEdited: sheet.model.setCustomText(text)
            }
            Label {
                visible: sheet.model.action === "clear"
                text: "What to clear"
                color: sheet.fg
                font.weight: Font.DemiBold
                Layout.topMargin: 4
            }
            Repeater {
                model: sheet.model.action === "clear" ? sheet.model.categories : []
                delegate: CheckBox {
                    required property var modelData
                    required property int index
                    text: modelData.label
                    Accessible.name: text
                    checked: modelData.checked
                    onClicked: sheet.model.toggleCategory(index)
                }
            }
            Label {
                visible: sheet.model.showScope
                text: "Applies to"
                color: sheet.fg
                font.weight: Font.DemiBold
                Layout.topMargin: 4
            }
            RadioButton {
                visible: sheet.model.showScope
                text: "All chats"
                Accessible.name: text
                checked: sheet.model.scopeMode !== "only"
                onClicked: if (sheet.model.scopeMode === "only") sheet.model.chooseAllChats()
            }
            Button {
                visible: sheet.model.showScope && sheet.model.scopeMode !== "only"
                text: sheet.model.excludeButtonText
                Accessible.name: text
                flat: true
                Layout.leftMargin: 32
                icon.source: ""
                onClicked: sheet.model.pickExcluded()
                contentItem: RowLayout {
                    spacing: 8
                    GlyphIcon { glyph: "remove_circle_outline"; size: 18; tint: sheet.primary }
                    Label { textFormat: Text.PlainText; text: sheet.model.excludeButtonText; color: sheet.primary }
                }
            }
            RadioButton {
                visible: sheet.model.showScope
                text: "Only specific chats"
                Accessible.name: text
                checked: sheet.model.scopeMode === "only"
                onClicked: sheet.model.pickOnly()
            }
            Button {
                visible: sheet.model.showScope && sheet.model.scopeMode === "only"
                text: sheet.model.onlyButtonText
                Accessible.name: text
                flat: true
                Layout.leftMargin: 32
                onClicked: sheet.model.pickOnly()
                contentItem: RowLayout {
                    spacing: 8
                    GlyphIcon { glyph: "checklist"; size: 18; tint: sheet.primary }
                    Label { textFormat: Text.PlainText; text: sheet.model.onlyButtonText; color: sheet.primary }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 8
                Button { text: "Cancel"; flat: true; Accessible.name: text; onClicked: sheet.model.cancel() }
                Button {
                    visible: sheet.model.showTurnOff
                    text: "Turn off"
                    flat: true
                    Accessible.name: text
                    Material.foreground: sheet.errorColor
                    onClicked: sheet.model.turnOff()
                }
                Item { Layout.fillWidth: true }
                Button {
                    text: "Save"
                    Accessible.name: text
                    Material.background: sheet.primary
                    Material.foreground: sheet.colors ? sheet.colors.onPrimary : "white"
                    enabled: sheet.model.canSave
                    onClicked: sheet.model.save()
                }
            }
        }
    }
}
