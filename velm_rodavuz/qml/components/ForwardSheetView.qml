import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The forward target sheet: conversations to tick, people found by their exact username,
// the picks as chips, a caption, the view-once choice when offered, and the send button
// with the number of targets.
Popup {
    id: sheet
    objectName: "forwardSheet"
    required property QtObject model
    property QtObject colors: null
    readonly property color fill: colors ? colors.surface : "#FFFFFF"
    readonly property color fg: colors ? colors.onSurface : "#1C1B1F"
    readonly property color primary: colors ? colors.primary : "#6750A4"
    readonly property color muted: colors ? colors.outline : "#79747E"

    // Over the overlay the window's theme does not reach the check boxes: they follow the app's.
    Material.theme: colors && colors.dark ? Material.Dark : Material.Light
    Material.accent: sheet.primary
    parent: Overlay.overlay
    modal: true
    // Darkens the page behind in the dark theme too (the style's own dim lightens it there).
    Overlay.modal: Rectangle { color: sheet.colors && sheet.colors.dark ? Qt.rgba(0, 0, 0, 0.6) : "#99303030" }
    focus: true
    // The model says when it is open; a tap outside or Escape dismisses it there.
    Connections {
        target: sheet.model
        function onChanged() {
            if (sheet.model.open && !sheet.visible) sheet.open()
            else if (!sheet.model.open && sheet.visible) sheet.close()
        }
    }
    // Dragged by its handle between 0.4 and 0.9 of the window's height; it opens at 0.6.
    property real fraction: 0.6
    width: parent ? Math.min(560, parent.width) : 560
    height: parent ? parent.height * fraction : 480
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: if (model.open) model.dismiss()
    // Made while its model is open (a first open through a loader): it opens at once.
    Component.onCompleted: if (sheet.model.open) sheet.open()
    onOpened: {
        search.text = ""
        caption.text = ""
        fraction = 0.6
    }

    ForwardPickerView {
        model: sheet.model.picker
        colors: sheet.colors
    }

    background: Rectangle {
        color: sheet.fill
        radius: 16
        Rectangle { anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom; height: 16; color: sheet.fill }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: 20
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.bottom: parent.bottom
                width: 40; height: 4; radius: 2
                color: sheet.muted
            }
            MouseArea {
                objectName: "forwardSheetHandle"
                anchors.fill: parent
                cursorShape: Qt.SizeVerCursor
                preventStealing: true
                property real pressY: 0
                property real pressFraction: 0
                onPressed: (mouse) => {
                    pressY = mapToItem(null, mouse.x, mouse.y).y
                    pressFraction = sheet.fraction
                }
                onPositionChanged: (mouse) => {
                    if (!sheet.parent) return
                    const moved = mapToItem(null, mouse.x, mouse.y).y - pressY
                    sheet.fraction = Math.max(0.4, Math.min(0.9, pressFraction - moved / sheet.parent.height))
                }
            }
        }
        Label {
            text: "Forward to..."
            font.pixelSize: 18
            font.weight: Font.DemiBold
            color: sheet.fg
            Layout.leftMargin: 16
            Layout.topMargin: 10
        }
        TextField {
            id: search
            objectName: "forwardSearch"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            placeholderText: "Search conversations..."
            Accessible.name: "Search conversations"
            leftPadding: 36
            rightPadding: 40
            GlyphIcon { glyph: "search"; size: 20; tint: sheet.muted; anchors.left: parent.left; anchors.leftMargin: 8; anchors.verticalCenter: parent.verticalCenter }
            ToolButton {
                objectName: "forwardSearchClear"
                visible: search.text !== ""
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                Accessible.name: "Clear search"
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: 18; tint: sheet.muted } }
                onClicked: {
                    search.text = ""
                    sheet.model.setQuery("")
                }
            }
            onTextEdited: sheet.model.setQuery(text)
        }
        Label {
            objectName: "forwardListError"
            visible: sheet.model.listError !== ""
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 16
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: sheet.model.listError
            color: sheet.colors ? sheet.colors.error : "#B3261E"
        }
        ListView {
            id: list
            visible: sheet.model.listError === ""
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            clip: true
            model: sheet.model.conversations
            delegate: ItemDelegate {
                required property var modelData
                width: list.width
                Accessible.name: modelData.title
                enabled: modelData.state !== "loading"
                onClicked: sheet.model.toggleConversation(modelData.id)
                contentItem: RowLayout {
                    spacing: 12
                    ForwardRowAvatar { row: modelData; colors: sheet.colors; radiusPx: 24 }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        UserNameShimmerBar { visible: modelData.placeholder === true; implicitWidth: 160 }
                        Label { visible: modelData.placeholder !== true; textFormat: Text.PlainText; text: modelData.title; color: sheet.fg; elide: Text.ElideRight; Layout.fillWidth: true }
                        Label {
                            visible: modelData.subtitle !== ""
                            textFormat: Text.PlainText; text: modelData.subtitle; color: sheet.muted; font.pixelSize: 12
                            elide: Text.ElideRight; maximumLineCount: 1; Layout.fillWidth: true
                        }
                    }
                    CheckBox {
                        // A row whose person is still read shows its tick but takes none.
                        enabled: modelData.state !== "loading"
                        checked: modelData.selected
                        Accessible.name: "Select " + modelData.title
                        onClicked: sheet.model.toggleConversation(modelData.id)
                    }
                }
            }
            footer: Column {
                width: list.width
                Label {
                    visible: sheet.model.query !== ""
                    text: "People"
                    color: sheet.muted
                    font.pixelSize: 13
                    leftPadding: 12
                    topPadding: 8
                }
                BusyIndicator { visible: sheet.model.searching; running: visible; anchors.horizontalCenter: parent.horizontalCenter }
                // Built as they scroll into view: an answer of many people never builds them all.
                ListView {
                    id: people
                    width: list.width
                    height: Math.min(contentHeight, 5 * 56)
                    interactive: contentHeight > height
                    clip: true
                    model: sheet.model.searching ? [] : sheet.model.people
                    delegate: ItemDelegate {
                        required property var modelData
                        width: people.width
                        Accessible.name: modelData.name
                        // The pick rebuilds these rows, this one too: the field is emptied first.
                        onClicked: {
                            const index = modelData.index
                            search.text = ""
                            sheet.model.pickPerson(index)
                        }
                        contentItem: RowLayout {
                            spacing: 12
                            ForwardRowAvatar { row: modelData; colors: sheet.colors; radiusPx: 24 }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 0
                                UserNameShimmerBar { visible: modelData.placeholder === true; implicitWidth: 160 }
                                Label { visible: modelData.placeholder !== true; textFormat: Text.PlainText; text: modelData.name; color: sheet.fg; font.weight: Font.DemiBold; elide: Text.ElideRight; Layout.fillWidth: true }
                                Label { textFormat: Text.PlainText; text: "@" + modelData.username; color: sheet.muted; font.pixelSize: 12 }
                            }
                        }
                    }
                }
                Label {
                    visible: sheet.model.query.length >= 2 && !sheet.model.searching && sheet.model.people.length === 0
                    text: "No people found"
                    color: sheet.muted
                    leftPadding: 12
                }
                ItemDelegate {
                    width: list.width
                    Accessible.name: "See all conversations"
                    onClicked: sheet.model.openFullPicker()
                    contentItem: RowLayout {
                        spacing: 12
                        Rectangle {
                            width: 36; height: 36; radius: 18
                            color: sheet.primary
                            GlyphIcon { anchors.centerIn: parent; glyph: "group"; size: 20; tint: sheet.colors ? sheet.colors.onPrimary : "white" }
                        }
                        Label { text: "See all conversations"; color: sheet.fg; Layout.fillWidth: true }
                        GlyphIcon { glyph: "next"; size: 20; tint: sheet.muted }
                    }
                }
            }
        }
        Rectangle {
            Layout.fillWidth: true
            visible: sheet.model.targetCount > 0
            implicitHeight: bar.implicitHeight + 20
            color: sheet.fill
            Rectangle { anchors.top: parent.top; width: parent.width; height: 1; color: Qt.rgba(sheet.muted.r, sheet.muted.g, sheet.muted.b, 0.3) }
            ColumnLayout {
                id: bar
                anchors.fill: parent
                anchors.margins: 12
                spacing: 8
                Flickable {
                    Layout.fillWidth: true
                    implicitHeight: 32
                    contentWidth: chips.implicitWidth
                    clip: true
                    Row {
                        id: chips
                        spacing: 8
                        Repeater {
                            model: sheet.model.chips
                            delegate: ForwardChip {
                                required property var modelData
                                chipRow: modelData
                                colors: sheet.colors
                                fg: sheet.fg
                                primary: sheet.primary
                                maxLabelWidth: modelData.avatar ? 140 : 0
                                onRemoveRequested: modelData.person ? sheet.model.removePerson(modelData.key) : sheet.model.toggleConversation(modelData.key)
                            }
                        }
                    }
                }
                RowLayout {
                    spacing: 8
                    TextField {
                        id: caption
                        objectName: "forwardCaption"
                        Layout.fillWidth: true
                        placeholderText: "Add a message..."
                        Accessible.name: "Add a message"
                        onAccepted: sheet.model.forward(text)
                    }
                    Rectangle {
                        // Always in the row, only sized and shown when offered: one that turned
                        // visible while the bar was hidden was left over the field.
                        readonly property bool offered: sheet.model.showViewOnceToggle
                        Layout.preferredWidth: offered ? 24 : 0
                        Layout.preferredHeight: 24
                        opacity: offered ? 1 : 0
                        enabled: offered
                        radius: 12
                        color: sheet.model.viewOnce ? Qt.rgba(sheet.primary.r, sheet.primary.g, sheet.primary.b, 0.3) : "transparent"
                        border.color: sheet.model.viewOnce ? sheet.primary : sheet.muted
                        Label { anchors.centerIn: parent; text: "x1"; font.pixelSize: 11; font.weight: Font.DemiBold; color: sheet.fg }
                        ToolTip.text: sheet.model.viewOnce ? "View once (on)" : "View once (off)"
                        ToolTip.visible: onceArea.containsMouse
                        MouseArea { id: onceArea; anchors.fill: parent; hoverEnabled: true; Accessible.name: "View once"; onClicked: sheet.model.toggleViewOnce() }
                    }
                    Button {
                        objectName: "forwardSend"
                        enabled: !sheet.model.forwarding
                        highlighted: true
                        Material.accent: sheet.primary
                        Accessible.name: "Forward"
                        contentItem: Row {
                            spacing: 6
                            BusyIndicator {
                                objectName: "forwardSendSpinner"
                                visible: sheet.model.forwarding; running: visible; width: 18; height: 18; padding: 0
                                anchors.verticalCenter: parent.verticalCenter
                            }
                            GlyphIcon { visible: !sheet.model.forwarding; glyph: "send"; size: 18; tint: sheet.colors ? sheet.colors.onPrimary : "white"; anchors.verticalCenter: parent.verticalCenter }
                            Label { textFormat: Text.PlainText; text: sheet.model.targetCount; color: sheet.colors ? sheet.colors.onPrimary : "white"; anchors.verticalCenter: parent.verticalCenter }
                        }
                        onClicked: sheet.model.forward(caption.text)
                    }
                }
            }
        }
    }
}
