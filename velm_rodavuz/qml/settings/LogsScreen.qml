import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// "App Logs": the disk log narrowed by time, level and text; copy, hand on, send to chats
// and clear.
Page {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    readonly property color muted: colors ? colors.outline : "#757575"
    readonly property color primary: colors ? colors.primary : Material.accentColor
    readonly property color band: colors ? colors.surfaceContainerHighest : "#E6E0E9"
    implicitWidth: 400
    implicitHeight: 640

    background: Rectangle { color: screen.colors ? screen.colors.background : "white" }

    header: ToolBar {
        contentHeight: 48
        background: Rectangle { color: screen.colors ? screen.colors.surface : "#F6F6F6" }
        RowLayout {
            anchors.fill: parent
            ToolButton {
                visible: screen.pages !== null
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 22; tint: Material.foreground } }
                Accessible.name: "Back"
                onClicked: screen.pages.pop()
            }
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: screen.pages !== null ? 0 : 16
                text: "App Logs"
                font.bold: true
                font.pixelSize: 20
            }
            Repeater {
                model: [
                    { glyph: "refresh", tip: "Refresh", act: "refresh" },
                    { glyph: "copy", tip: "Copy filtered", act: "copy" },
                    { glyph: "share", tip: "Share filtered", act: "share" },
                    { glyph: "send", tip: "Send filtered to a chat", act: "send" },
                    { glyph: "delete", tip: "Clear all stored logs", act: "clear" }
                ]
                delegate: ToolButton {
                    required property var modelData
                    enabled: !screen.model.loading
                    Accessible.name: modelData.tip
                    ToolTip.visible: hovered
                    ToolTip.text: modelData.tip
                    contentItem: Item {
                        GlyphIcon { anchors.centerIn: parent; glyph: modelData.glyph; size: 22; tint: Material.foreground; opacity: parent.parent.enabled ? 1 : 0.4 }
                    }
                    onClicked: {
                        if (modelData.act === "refresh") screen.model.refresh()
                        else if (modelData.act === "copy") screen.model.copy()
                        else if (modelData.act === "share") screen.model.share()
                        else if (modelData.act === "send") screen.model.send()
                        else screen.model.confirmClear()
                    }
                }
            }
        }
    }

    ForwardSheetView { model: screen.model.forwardSheet; colors: screen.colors }

    Dialog {
        id: boundDialog
        objectName: "logBoundDialog"
        property bool isFrom: true
        Material.theme: screen.colors && screen.colors.dark ? Material.Dark : Material.Light
        title: isFrom ? "From" : "To"
        modal: true
        Overlay.modal: ModalVeil {}
        width: Math.min(screen.width - 48, 360)
        x: (screen.width - width) / 2
        y: Math.max(0, (screen.height - height) / 2 - screen.header.height)
        standardButtons: Dialog.Ok | Dialog.Cancel
        function start(isFrom) {
            boundDialog.isFrom = isFrom
            const at = screen.model.boundPickerStart(isFrom)
            dayBox.currentIndex = at.day
            hourBox.value = at.hour
            minuteBox.value = at.minute
            open()
        }
        onAccepted: if (dayBox.currentIndex >= 0) screen.model.pickBound(isFrom, dayBox.currentIndex, hourBox.value, minuteBox.value)
        ColumnLayout {
            anchors.fill: parent
            ThemedComboBox { id: dayBox; objectName: "logDay"; Layout.fillWidth: true; model: screen.model.pickerDays; Accessible.name: "Date" }
            RowLayout {
                SpinBox { id: hourBox; from: 0; to: 23; editable: true; Accessible.name: "Hour" }
                Label { text: ":" }
                SpinBox { id: minuteBox; from: 0; to: 59; editable: true; Accessible.name: "Minute" }
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: bandColumn.implicitHeight + 16
            color: Qt.rgba(screen.band.r, screen.band.g, screen.band.b, 0.5)
            ColumnLayout {
                id: bandColumn
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 8
                spacing: 6
                Label { objectName: "logCount"; textFormat: Text.PlainText; text: screen.model.countText; font.pixelSize: 12; color: screen.muted }
                Flow {
                    Layout.fillWidth: true
                    spacing: 6
                    Button {
                        text: screen.model.fromText
                        Accessible.name: "From"
                        flat: true
                        onClicked: boundDialog.start(true)
                    }
                    Button {
                        text: screen.model.toText
                        Accessible.name: "To"
                        flat: true
                        onClicked: boundDialog.start(false)
                    }
                    Repeater {
                        model: ["Last 30 min", "Last 1 h", "Last 6 h", "Last 24 h", "Last 3 days"]
                        delegate: Button {
                            required property string modelData
                            required property int index
                            text: modelData
                            Accessible.name: modelData
                            flat: true
                            font.pixelSize: 12
                            onClicked: screen.model.setQuickRange(index)
                        }
                    }
                    Button {
                        visible: screen.model.canLoadOlder
                        enabled: !screen.model.loading
                        text: "Load older"
                        Accessible.name: text
                        flat: true
                        onClicked: screen.model.loadOlder()
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    TextField {
                        objectName: "logFilter"
                        Layout.fillWidth: true
                        placeholderText: "Filter (e.g. BG_WRITE_PORT, message id, error)"
                        Accessible.name: "Filter"
                        font.pixelSize: 13
                        onTextEdited: screen.model.setSearchText(text)
                    }
                    ThemedComboBox {
                        objectName: "logLevel"
                        Accessible.name: "Level"
                        model: ["All levels", "INFO", "WARN", "ERROR", "DEBUG"]
                        onActivated: index => screen.model.setLevel(index === 0 ? "" : currentText)
                    }
                }
            }
        }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            BusyIndicator { anchors.centerIn: parent; running: screen.model.loading; visible: running }
            Label {
                anchors.centerIn: parent
                visible: !screen.model.loading && screen.model.lines.length === 0
                text: "No log entries in this range / filter."
                color: screen.muted
            }
            ListView {
                id: list
                objectName: "logLines"
                anchors.fill: parent
                anchors.margins: 8
                visible: !screen.model.loading && screen.model.lines.length > 0
                model: screen.model.lines
                clip: true
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }
                delegate: TextEdit {
                    required property string modelData
                    width: list.width - 12
                    text: modelData
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    font.family: "monospace"
                    font.pixelSize: 11
                    color: Material.foreground
                }
            }
        }
    }
}
