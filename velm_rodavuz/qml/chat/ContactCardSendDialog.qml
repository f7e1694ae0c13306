import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// Writes a phone-book card to send into the conversation: a name and its phone numbers.
ThemedDialog {
    id: dialog
    required property QtObject input
    title: "Send a contact"
    parent: Overlay.overlay
    modal: true
    anchors.centerIn: parent
    width: Math.min(360, (parent ? parent.width : 360) - 32)
    standardButtons: Dialog.Cancel | Dialog.Ok
    onOpened: { nameField.text = ""; phonesField.text = ""; nameField.forceActiveFocus() }
    onAccepted: dialog.input.sendContactCard(nameField.text, phonesField.text)

    ColumnLayout {
        anchors.fill: parent
        spacing: 8
        TextField {
            id: nameField
            Layout.fillWidth: true
            placeholderText: "Name"
            Accessible.name: "Contact name"
        }
        TextField {
            id: phonesField
            Layout.fillWidth: true
            placeholderText: "Phone numbers, separated by commas"
            inputMethodHints: Qt.ImhDialableCharactersOnly
            Accessible.name: "Phone numbers"
        }
    }
}
