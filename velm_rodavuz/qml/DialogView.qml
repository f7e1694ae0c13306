import QtQuick
import QtQuick.Controls.Material

// The dialog the dialog service has open; its buttons answer it.
Dialog {
    id: dialog
    required property QtObject dialogs

    readonly property bool trackers: dialogs.kind === "link_trackers"
    readonly property bool cleaned: dialogs.kind === "cleaned_for_privacy"
    modal: true
    width: 400
    visible: dialogs.currentHandle !== 0
    title: trackers || cleaned ? "" : dialogs.title
    closePolicy: dialogs.dismissible ? Popup.CloseOnEscape | Popup.CloseOnPressOutside : Popup.NoAutoClose
    onRejected: dialogs.dismiss(dialogs.currentHandle)

    Column {
        width: dialog.availableWidth
        Label {
            visible: !dialog.trackers && !dialog.cleaned
            width: parent.width
            text: dialog.dialogs.message
            wrapMode: Text.Wrap
        }
        Loader {
            active: dialog.trackers
            width: parent.width
            sourceComponent: LinkTrackerDialogContent { dialogs: dialog.dialogs; width: dialog.availableWidth }
        }
        Loader {
            active: dialog.cleaned
            width: parent.width
            sourceComponent: CleanedForPrivacyDialogContent { dialogs: dialog.dialogs; width: dialog.availableWidth }
        }
    }

    footer: DialogButtonBox {
        Repeater {
            model: dialog.trackers ? dialog.dialogs.actions.slice(0, 1) : dialog.dialogs.actions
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
