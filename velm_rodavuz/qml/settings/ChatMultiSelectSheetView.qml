import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// A sheet of the user's chats with a check each, the count selected, "Cancel" and "Done".
Popup {
    id: sheet
    objectName: "chatMultiSelectSheet"
    required property QtObject model
    property QtObject colors: null
    readonly property color fill: colors ? colors.surface : "#FFFFFF"
    readonly property color fg: colors ? colors.onSurface : "#1C1B1F"
    readonly property color primary: colors ? colors.primary : "#6750A4"
    readonly property color muted: colors ? colors.outline : "#79747E"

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
    height: parent ? parent.height * 0.7 : 480
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: if (model.open) model.cancel()

    background: Rectangle {
        color: sheet.fill
        radius: 16
        Rectangle { anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom; height: 16; color: sheet.fill }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 10
            width: 40; height: 4; radius: 2
            color: sheet.muted
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 10
            Label {
                textFormat: Text.PlainText
                text: sheet.model.title
                font.pixelSize: 18
                font.weight: Font.DemiBold
                color: sheet.fg
                Layout.fillWidth: true
                elide: Text.ElideRight
            }
            Label { textFormat: Text.PlainText; text: sheet.model.countText; color: sheet.muted; font.pixelSize: 13 }
        }
        Label {
            visible: sheet.model.emptyText !== ""
            textFormat: Text.PlainText
            text: sheet.model.emptyText
            color: sheet.muted
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.margins: 24
            horizontalAlignment: Text.AlignHCenter
        }
        ListView {
            id: list
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            clip: true
            model: sheet.model.rows
            ScrollBar.vertical: ScrollBar {}
            delegate: ItemDelegate {
                required property var modelData
                width: list.width
                Accessible.name: modelData.title
                onClicked: sheet.model.toggle(modelData.id)
                contentItem: RowLayout {
                    spacing: 12
                    CheckBox {
                        checked: modelData.selected
                        Accessible.name: "Select " + modelData.title
                        onClicked: sheet.model.toggle(modelData.id)
                    }
                    ForwardRowAvatar { row: modelData; colors: sheet.colors; radiusPx: 20 }
                    Label {
                        textFormat: Text.PlainText
                        text: modelData.title
                        color: sheet.fg
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        Layout.fillWidth: true
                    }
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            Button { text: "Cancel"; flat: true; Accessible.name: text; onClicked: sheet.model.cancel() }
            Item { Layout.fillWidth: true }
            Button {
                text: "Done"
                Accessible.name: text
                Material.background: sheet.primary
                Material.foreground: sheet.colors ? sheet.colors.onPrimary : "white"
                onClicked: sheet.model.done()
            }
        }
    }
}
