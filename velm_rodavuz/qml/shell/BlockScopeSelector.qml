import QtQuick
import QtQuick.Controls.Material

// What a block covers, inside a block confirmation dialog: the heading and one radio row per
// scope; the dialog's choice object keeps the marked scope.
Column {
    id: selector
    objectName: "blockScopeSelector"
    required property QtObject choice
    spacing: 0

    Label {
        textFormat: Text.PlainText
        text: "What should the block cover?"
        font.weight: Font.Medium
        bottomPadding: 8
    }
    Repeater {
        model: selector.choice.options
        delegate: ItemDelegate {
            id: row
            required property var modelData
            readonly property bool marked: selector.choice.scope === row.modelData.scope
            width: selector.width
            padding: 0
            Accessible.role: Accessible.RadioButton
            Accessible.name: row.modelData.title
            Accessible.checked: row.marked
            contentItem: Row {
                spacing: 4
                RadioButton {
                    anchors.verticalCenter: parent.verticalCenter
                    checked: row.marked
                    focusPolicy: Qt.NoFocus
                    // The choice object marks the row; a click never unmarks it here.
                    checkable: false
                    onClicked: selector.choice.choose(row.modelData.scope)
                }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    Label { textFormat: Text.PlainText; text: row.modelData.title; font.pixelSize: 14 }
                    Label { textFormat: Text.PlainText; text: row.modelData.subtitle; font.pixelSize: 12; opacity: 0.7 }
                }
            }
            onClicked: selector.choice.choose(row.modelData.scope)
        }
    }
}
