import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A person's private nickname: set, edit or clear it. Centred over the window, which it dims.
Popup {
    id: popup
    objectName: "nicknameDialog"
    // The open dialog's model; null hides the dialog.
    property QtObject dialog: null
    property QtObject colors: null
    readonly property color muted: colors ? colors.outline : "#757575"
    // "Cancel" or a dismissal.
    signal cancelled()

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    Overlay.modal: ModalVeil {}
    // Over the window's overlay, whose theme is not the app's.
    Material.theme: colors && colors.dark ? Material.Dark : Material.Light
    width: Math.min(400, parent ? parent.width - 48 : 400)
    height: content.implicitHeight + 40
    padding: 0
    // Opened and closed by the model, not bound: a press outside closes the popup itself.
    onDialogChanged: dialog !== null ? open() : close()
    Component.onCompleted: if (dialog !== null) open()
    closePolicy: dialog && dialog.saving ? Popup.NoAutoClose : Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onOpened: field.forceActiveFocus()
    onClosed: if (dialog !== null) cancelled()

    function save() {
        if (popup.dialog && !popup.dialog.saving) popup.dialog.save()
    }

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 20
        spacing: 0
        Label {
            textFormat: Text.PlainText
            text: popup.dialog ? popup.dialog.title : ""
            font.bold: true
            font.pixelSize: 18
        }
        Label {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            Layout.topMargin: 12
            text: popup.dialog ? popup.dialog.explanation : ""
            wrapMode: Text.Wrap
            color: popup.muted
            font.pixelSize: 13
        }
        Label {
            textFormat: Text.PlainText
            Layout.topMargin: 4
            visible: text !== ""
            text: popup.dialog ? popup.dialog.subtitle : ""
            color: popup.muted
            font.pixelSize: 13
        }
        TextField {
            id: field
            objectName: "nicknameField"
            Layout.fillWidth: true
            Layout.topMargin: 16
            placeholderText: "Add nickname"
            maximumLength: 20
            inputMethodHints: Qt.ImhNoPredictiveText
            enabled: popup.dialog !== null && !popup.dialog.saving
            text: popup.dialog ? popup.dialog.text : ""
            onTextEdited: if (popup.dialog) popup.dialog.text = text
            onAccepted: popup.save()
            Accessible.name: "Add nickname"
        }
        Label {
            textFormat: Text.PlainText
            Layout.alignment: Qt.AlignRight
            text: field.length + "/20"
            color: popup.muted
            font.pixelSize: 12
        }
        Label {
            Layout.fillWidth: true
            Layout.topMargin: 4
            text: "Leave empty to clear and use the real name."
            wrapMode: Text.Wrap
            color: popup.muted
            font.pixelSize: 13
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Layout.topMargin: 16
            spacing: 8
            Button {
                text: "Cancel"
                flat: true
                enabled: popup.dialog !== null && !popup.dialog.saving
                Accessible.name: "Cancel"
                onClicked: popup.cancelled()
            }
            PrimaryButton {
                objectName: "nicknameSave"
                text: "Save"
                colors: popup.colors
                enabled: popup.dialog !== null && !popup.dialog.saving
                Accessible.name: "Save"
                onClicked: popup.save()
            }
        }
    }
}
