import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The full "Forward to" picker over the forward sheet: every conversation with a check box,
// people found on the server, the picks as chips and "Send (n)", which hands the picks back.
Popup {
    id: picker
    objectName: "forwardPicker"
    required property QtObject model
    property QtObject colors: null
    readonly property color fill: colors ? colors.surface : "#FFFFFF"
    readonly property color fg: colors ? colors.onSurface : "#1C1B1F"
    readonly property color primary: colors ? colors.primary : "#6750A4"
    readonly property color muted: colors ? colors.outline : "#79747E"
    readonly property color field: colors ? colors.surfaceContainerHighest : "#E6E0E9"

    // Over the overlay the window's theme does not reach the check boxes: they follow the app's.
    Material.theme: colors && colors.dark ? Material.Dark : Material.Light
    Material.accent: picker.primary
    parent: Overlay.overlay
    modal: true
    Overlay.modal: ModalVeil {}
    focus: true
    Connections {
        target: picker.model
        function onChanged() {
            if (picker.model.open && !picker.visible) picker.open()
            else if (!picker.model.open && picker.visible) picker.close()
        }
    }
    width: parent ? parent.width : 480
    height: parent ? parent.height : 640
    padding: 0
    closePolicy: Popup.CloseOnEscape
    onClosed: if (model.open) model.back()
    onOpened: search.text = ""
    background: Rectangle { color: picker.fill }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        ToolBar {
            Layout.fillWidth: true
            background: Rectangle { color: picker.fill }
            RowLayout {
                anchors.fill: parent
                ToolButton {
                    contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 22; tint: picker.fg } }
                    Accessible.name: "Back"
                    onClicked: picker.model.back()
                }
                Label { text: "Forward to"; font.pixelSize: 20; font.weight: Font.DemiBold; color: picker.fg; Layout.fillWidth: true }
            }
        }
        TextField {
            id: search
            objectName: "forwardPickerSearch"
            Layout.fillWidth: true
            Layout.margins: 12
            placeholderText: "Search conversations or people..."
            color: picker.fg
            placeholderTextColor: picker.muted
            Accessible.name: "Search conversations or people"
            leftPadding: 40
            rightPadding: 40
            background: Rectangle { radius: 12; color: picker.field }
            GlyphIcon { glyph: "search"; size: 20; tint: picker.muted; anchors.left: parent.left; anchors.leftMargin: 12; anchors.verticalCenter: parent.verticalCenter }
            ToolButton {
                visible: search.text !== ""
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                Accessible.name: "Clear search"
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: 18; tint: picker.muted } }
                onClicked: {
                    search.text = ""
                    picker.model.setQuery("")
                }
            }
            onTextEdited: picker.model.setQuery(text)
        }
        Label {
            visible: picker.model.listError !== ""
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 16
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: picker.model.listError
            color: picker.colors ? picker.colors.error : "#B3261E"
        }
        ListView {
            id: list
            visible: picker.model.listError === ""
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: picker.model.conversations
            header: Label {
                visible: picker.model.header !== ""
                height: visible ? implicitHeight : 0
                textFormat: Text.PlainText
                text: picker.model.header
                color: picker.muted
                font.pixelSize: 13
                font.weight: Font.DemiBold
                leftPadding: 16
                topPadding: 4
                bottomPadding: 4
            }
            delegate: ItemDelegate {
                required property var modelData
                width: list.width
                Accessible.name: modelData.title
                enabled: modelData.state !== "loading"
                onClicked: picker.model.toggleConversation(modelData.id)
                contentItem: RowLayout {
                    spacing: 12
                    ForwardRowAvatar { row: modelData; colors: picker.colors; radiusPx: 24 }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        UserNameShimmerBar { visible: modelData.placeholder === true; implicitWidth: 168 }
                        Label { visible: modelData.placeholder !== true; textFormat: Text.PlainText; text: modelData.title; color: picker.fg; elide: Text.ElideRight; Layout.fillWidth: true }
                        Label {
                            visible: modelData.subtitle !== ""
                            textFormat: Text.PlainText; text: modelData.subtitle; color: picker.muted; font.pixelSize: 12
                            elide: Text.ElideRight; maximumLineCount: 1; Layout.fillWidth: true
                        }
                    }
                    CheckBox {
                        // A row whose person is still read shows its tick but takes none.
                        enabled: modelData.state !== "loading"
                        checked: modelData.selected
                        Accessible.name: "Select " + modelData.title
                        onClicked: picker.model.toggleConversation(modelData.id)
                    }
                }
            }
            footer: Column {
                width: list.width
                Label {
                    visible: picker.model.query !== ""
                    text: "People"
                    color: picker.muted
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    leftPadding: 16
                    topPadding: 8
                }
                BusyIndicator { visible: picker.model.searching; running: visible; anchors.horizontalCenter: parent.horizontalCenter }
                Repeater {
                    model: picker.model.people
                    delegate: ItemDelegate {
                        required property var modelData
                        width: list.width
                        Accessible.name: modelData.name
                        onClicked: picker.model.pickPerson(modelData.index)
                        contentItem: RowLayout {
                            spacing: 12
                            ForwardRowAvatar { row: modelData; colors: picker.colors; radiusPx: 24 }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 0
                                UserNameShimmerBar { visible: modelData.placeholder === true; implicitWidth: 156; fontSize: 16 }
                                Label { visible: modelData.placeholder !== true; textFormat: Text.PlainText; text: modelData.name; color: picker.fg; font.pixelSize: 16; font.weight: Font.DemiBold; elide: Text.ElideRight; Layout.fillWidth: true }
                                Label { textFormat: Text.PlainText; text: "@" + modelData.username; color: picker.muted }
                            }
                        }
                    }
                }
                Label {
                    visible: picker.model.noPeople
                    width: list.width
                    horizontalAlignment: Text.AlignHCenter
                    text: "No people found"
                    color: picker.muted
                    topPadding: 8
                }
                Column {
                    visible: picker.model.noResults
                    anchors.horizontalCenter: parent.horizontalCenter
                    GlyphIcon { glyph: "search_off"; size: 64; tint: picker.muted; anchors.horizontalCenter: parent.horizontalCenter }
                    Label { text: "No results found"; color: picker.muted }
                }
            }
        }
        Rectangle {
            Layout.fillWidth: true
            visible: picker.model.selectedCount > 0
            implicitHeight: bar.implicitHeight + 20
            color: picker.fill
            Rectangle { anchors.top: parent.top; width: parent.width; height: 1; color: Qt.rgba(picker.muted.r, picker.muted.g, picker.muted.b, 0.5) }
            ColumnLayout {
                id: bar
                anchors.fill: parent
                anchors.margins: 12
                spacing: 10
                Flickable {
                    Layout.fillWidth: true
                    implicitHeight: 40
                    contentWidth: chips.implicitWidth
                    clip: true
                    Row {
                        id: chips
                        spacing: 8
                        Repeater {
                            model: picker.model.chips
                            delegate: ForwardChip {
                                required property var modelData
                                chipRow: modelData
                                colors: picker.colors
                                fg: picker.fg
                                primary: picker.primary
                                onRemoveRequested: modelData.person ? picker.model.removePerson(modelData.key) : picker.model.toggleConversation(modelData.key)
                            }
                        }
                    }
                }
                Button {
                    objectName: "forwardPickerSend"
                    Layout.fillWidth: true
                    enabled: !picker.model.forwarding
                    highlighted: true
                    Material.accent: picker.primary
                    Accessible.name: "Send"
                    contentItem: Row {
                        spacing: 6
                        anchors.centerIn: parent
                        BusyIndicator { visible: picker.model.forwarding; running: visible; width: 18; height: 18 }
                        GlyphIcon { visible: !picker.model.forwarding; glyph: "send"; size: 18; tint: picker.colors ? picker.colors.onPrimary : "white"; anchors.verticalCenter: parent.verticalCenter }
                        Label { textFormat: Text.PlainText; text: "Send (" + picker.model.selectedCount + ")"; color: picker.colors ? picker.colors.onPrimary : "white"; anchors.verticalCenter: parent.verticalCenter }
                    }
                    onClicked: picker.model.forward()
                }
            }
        }
    }
}
