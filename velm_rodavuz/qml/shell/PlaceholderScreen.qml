import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// A section or page whose screen is not built yet: its title, a back arrow when pushed,
// and "Next" on the sign-in road.
Rectangle {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    color: colors ? colors.background : "white"

    RowLayout {
        id: header
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 8 }
        visible: screen.pages !== null
        ToolButton {
            contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 22; tint: Material.foreground } }
            Accessible.name: "Back"
            onClicked: screen.pages.pop()
        }
    }

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 16
        Label {
            textFormat: Text.PlainText
            Layout.alignment: Qt.AlignHCenter
            text: screen.model ? screen.model.title : ""
            font.pixelSize: 22
            font.weight: Font.DemiBold
        }
        Label {
            textFormat: Text.PlainText
            Layout.alignment: Qt.AlignHCenter
            visible: text.length > 0
            text: screen.model ? screen.model.note : ""
            opacity: 0.7
        }
        Button {
            Layout.alignment: Qt.AlignHCenter
            visible: screen.model ? screen.model.canContinue : false
            text: "Next"
            Accessible.name: "Next"
            onClicked: screen.model.complete()
        }
    }
}
