import QtQuick
import QtQuick.Controls.Material

// The dialog the dialog service has open; its buttons answer it.
Dialog {
    id: dialog
    required property QtObject dialogs

    modal: true
    width: 400
    visible: dialogs.currentHandle !== 0
    title: dialogs.title
    closePolicy: dialogs.dismissible ? Popup.CloseOnEscape | Popup.CloseOnPressOutside : Popup.NoAutoClose
    onRejected: dialogs.dismiss(dialogs.currentHandle)

    Label {
        width: dialog.availableWidth
        text: dialog.dialogs.message
        wrapMode: Text.Wrap
    }

    footer: DialogButtonBox {
        Repeater {
            model: dialog.dialogs.actions
            Button {
                required property string modelData
                text: modelData
                flat: true
                Accessible.name: modelData
                DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
                onClicked: dialog.dialogs.answer(dialog.dialogs.currentHandle, modelData)
            }
        }
    }
}
