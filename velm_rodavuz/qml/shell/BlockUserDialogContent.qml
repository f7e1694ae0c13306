import QtQuick
import QtQuick.Controls.Material

// The body of "Block User" under its question: what the block covers, then what happens to
// the chat. The dialog's choices object keeps both.
Column {
    id: content
    required property QtObject choices
    property QtObject colors: null
    readonly property color errorColor: colors ? colors.error : "#B3261E"
    spacing: 8

    BlockScopeSelector { width: content.width; choice: content.choices.scopeChoice }
    Label {
        textFormat: Text.PlainText
        text: "What would you like to do with the chat?"
        font.weight: Font.Medium
        topPadding: 8
    }
    Repeater {
        model: [["Keep chat as is", "Messages will remain"], ["Clear their messages", "Remove only their messages"],
                ["Delete entire chat", "Remove all messages"]]
        delegate: ItemDelegate {
            id: row
            required property var modelData
            required property int index
            width: content.width
            padding: 0
            Accessible.role: Accessible.RadioButton
            Accessible.name: row.modelData[0]
            Accessible.checked: content.choices.chatAction === row.index
            contentItem: Row {
                spacing: 4
                RadioButton {
                    anchors.verticalCenter: parent.verticalCenter
                    checked: content.choices.chatAction === row.index
                    checkable: false
                    focusPolicy: Qt.NoFocus
                    onClicked: content.choices.setChatAction(row.index)
                }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    Label {
                        textFormat: Text.PlainText
                        text: row.modelData[0]
                        font.pixelSize: 14
                        color: row.index === 2 ? content.errorColor : Material.foreground
                    }
                    Label { textFormat: Text.PlainText; text: row.modelData[1]; font.pixelSize: 12; opacity: 0.7 }
                }
            }
            onClicked: content.choices.setChatAction(row.index)
        }
    }
}
