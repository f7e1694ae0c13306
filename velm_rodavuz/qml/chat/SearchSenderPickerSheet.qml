import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// The search's sender choice: "Anyone" and every person who wrote in the conversation, with
// a name search. A pick closes it; a tap outside or a drag down keeps the filter.
Popup {
    id: sheet
    objectName: "searchSenderPicker"
    required property QtObject model
    property QtObject colors: null
    readonly property color fill: colors ? colors.surface : "#FFFFFF"
    readonly property color fg: colors ? colors.onSurface : "#1C1B1F"
    readonly property color muted: colors ? colors.outline : "#79747E"
    readonly property color primary: colors ? colors.primary : "#6750A4"

    parent: Overlay.overlay
    modal: true
    Overlay.modal: ModalVeil {}
    focus: true
    Connections {
        target: sheet.model
        function onChanged() {
            if (sheet.model.open && !sheet.visible) sheet.open()
            else if (!sheet.model.open && sheet.visible) sheet.close()
            if (!sheet.model.searchShown && nameField.text !== "") nameField.text = ""
        }
    }
    width: parent ? Math.min(560, parent.width) : 560
    height: Math.min(parent ? parent.height * 0.72 : 480, column.implicitHeight + 24)
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: if (model.open) model.dismiss()
    // Made on demand: the sheet may be made while its model is already open.
    Component.onCompleted: if (sheet.model.open) sheet.open()

    background: Rectangle {
        color: sheet.fill
        radius: 16
        Rectangle { anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom; height: 16; color: sheet.fill }
    }
    // Dragged down from its handle, it goes without a change.
    DragHandler {
        target: null
        xAxis.enabled: false
        onActiveChanged: if (!active && translation.y > 80) sheet.model.dismiss()
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        spacing: 0
        Rectangle { Layout.alignment: Qt.AlignHCenter; Layout.topMargin: 10; width: 40; height: 4; radius: 2; color: sheet.muted }
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 8
            Label { textFormat: Text.PlainText; text: "Sender"; font.pixelSize: 18; font.weight: Font.DemiBold; color: sheet.fg; Layout.fillWidth: true }
            ToolButton {
                objectName: "senderPickerSearchToggle"
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: sheet.model.searchShown ? "close" : "search"; size: 22; tint: sheet.fg } }
                Accessible.name: sheet.model.searchTip
                ToolTip.text: sheet.model.searchTip
                ToolTip.visible: hovered
                onClicked: {
                    sheet.model.toggleSearch()
                    if (sheet.model.searchShown) nameField.forceActiveFocus()
                }
            }
        }
        TextField {
            id: nameField
            objectName: "senderPickerNameField"
            visible: sheet.model.searchShown
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            placeholderText: "Search by name"
            leftPadding: 36
            Accessible.name: placeholderText
            onTextEdited: sheet.model.setNameQuery(text)
            background: Rectangle { radius: 20; color: sheet.colors ? sheet.colors.surfaceContainer : "#F3EDF7" }
            GlyphIcon { x: 10; anchors.verticalCenter: parent.verticalCenter; glyph: "search"; size: 20; tint: sheet.muted }
        }
        ItemDelegate {
            objectName: "senderPickerAnyone"
            Layout.fillWidth: true
            Accessible.name: "Anyone"
            contentItem: RowLayout {
                spacing: 16
                Rectangle {
                    implicitWidth: 40; implicitHeight: 40; radius: 20
                    color: Qt.rgba(sheet.primary.r, sheet.primary.g, sheet.primary.b, 0.18)
                    GlyphIcon { anchors.centerIn: parent; glyph: "people"; size: 22; tint: sheet.primary }
                }
                Label { textFormat: Text.PlainText; text: "Anyone"; color: sheet.fg; Layout.fillWidth: true }
                GlyphIcon { visible: sheet.model.anyoneSelected; glyph: "check"; size: 22; tint: sheet.primary }
            }
            onClicked: sheet.model.pick("")
        }
        Label {
            textFormat: Text.PlainText
            visible: sheet.model.emptyText !== ""
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 16
            Layout.bottomMargin: 16
            text: sheet.model.emptyText
            color: sheet.muted
        }
        ListView {
            id: list
            objectName: "senderPickerList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: contentHeight
            clip: true
            model: sheet.model.rows
            delegate: ItemDelegate {
                required property var modelData
                width: list.width
                Accessible.name: modelData.label
                contentItem: RowLayout {
                    spacing: 16
                    UserAvatar {
                        avatarState: modelData.avatar
                        radiusPx: 20
                        initials: modelData.label.length > 0 ? modelData.label.charAt(0).toUpperCase() : "?"
                        background: sheet.primary
                        foreground: sheet.colors ? sheet.colors.onPrimary : "white"
                    }
                    Label { textFormat: Text.PlainText; text: modelData.label; color: sheet.fg; elide: Text.ElideRight; Layout.fillWidth: true }
                    GlyphIcon { visible: modelData.selected; glyph: "check"; size: 22; tint: sheet.primary }
                }
                onClicked: sheet.model.pick(modelData.id)
            }
        }
    }
}
