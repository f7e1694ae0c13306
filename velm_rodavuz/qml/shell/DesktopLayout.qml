import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import velm.widgets 1.0
import "../components"

// The desktop split view: the conversation list on the left, the chosen conversation on
// the right, or the empty state before any choice.
Rectangle {
    id: screen
    required property QtObject model
    property QtObject colors: null
    color: colors ? colors.background : "white"

    property QtObject shownModel: null
    // Reloads only when another conversation is chosen, so a view keeps its state.
    function showCurrent() {
        const current = screen.model.current
        const next = current.model === undefined ? null : current.model
        if (next === shownModel) return
        shownModel = next
        if (next === null) conversation.clear()
        else conversation.show(current.source, { model: next, colors: screen.colors },
                               current.source.toString().endsWith("/ChatScreen.qml"))
    }
    Connections {
        target: screen.model
        function onChanged() { screen.showCurrent() }
    }
    // Escape closes the open conversation; a modal popup above takes it first, and so do
    // an open picture or video and a sheet of the conversation that closes on Escape itself.
    Shortcut {
        sequence: "Escape"
        enabled: screen.visible && screen.model !== null && screen.model.hasSelection && MediaViewer.mode === ""
                 && !(conversation.item && conversation.item.takesEscape === true)
        onActivated: screen.model.closeSelection()
    }
    Connections {
        target: conversation.item
        ignoreUnknownSignals: true
        function onCloseRequested() { screen.model.closeSelection() }
    }
    Component.onCompleted: {
        list.setSource(screen.model.list.source, { model: screen.model.list.model, colors: screen.colors })
        showCurrent()
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0
        Rectangle {
            Layout.fillHeight: true
            Layout.preferredWidth: 450
            color: screen.colors ? screen.colors.surfaceContainer : "#EAEAEA"
            Loader { id: list; anchors.fill: parent }
        }
        Rectangle {
            Layout.fillHeight: true
            Layout.preferredWidth: 1
            color: screen.colors ? Qt.rgba(screen.colors.outline.r, screen.colors.outline.g, screen.colors.outline.b, 0.3)
                                 : "#DDDDDD"
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            color: screen.colors ? screen.colors.surfaceBright : "#F6F6F6"
            // Made between frames: the conversation shown stays until the next one is made.
            ScreenSwap { id: conversation; anchors.fill: parent; visible: screen.model ? screen.model.hasSelection : false }
            ColumnLayout {
                anchors.centerIn: parent
                visible: screen.model ? !screen.model.hasSelection : true
                spacing: 0
                readonly property color tone: screen.colors ? screen.colors.outline : "gray"
                id: empty
                GlyphIcon {
                    Layout.alignment: Qt.AlignHCenter
                    glyph: "forum"
                    size: 80
                    tint: empty.tone
                }
                Item { Layout.preferredHeight: 16 }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Select a conversation"
                    font.pixelSize: 18
                    color: empty.tone
                }
                Item { Layout.preferredHeight: 8 }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    horizontalAlignment: Text.AlignHCenter
                    text: "Choose a chat from the list to start messaging"
                    color: empty.tone
                }
            }
        }
    }
}
