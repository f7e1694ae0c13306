import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// "Read more": a long message's whole text in its bubble's colours and direction,
// selectable, with tappable links and a search inside it. A drag down on its handle closes
// it; where it stands and what lies under it are the screen's.
Rectangle {
    id: sheet
    required property QtObject model
    readonly property QtObject search: sheet.model.longMessageSearch
    readonly property color ink: sheet.model.longMessageForeground
    readonly property color muted: Qt.rgba(ink.r, ink.g, ink.b, 0.5)
    // Dark by the sheet's own colour, whatever the theme.
    readonly property bool sheetDark: 0.2126 * linear(color.r) + 0.7152 * linear(color.g) + 0.0722 * linear(color.b) < 0.5
    function linear(c) { return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4) }
    visible: sheet.model.longMessageText !== ""
    color: sheet.model.longMessageBackground
    radius: 20
    LayoutMirroring.enabled: sheet.model.longMessageRightToLeft
    LayoutMirroring.childrenInherit: true
    onVisibleChanged: if (!visible) searchField.text = ""
    MouseArea { anchors.fill: parent; enabled: parent.visible; Accessible.name: "Message" }
    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        // The handle: dragged down, the sheet closes.
        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: 28
            Rectangle {
                anchors.centerIn: parent
                width: 36
                height: 4
                radius: 2
                color: Qt.rgba(sheet.ink.r, sheet.ink.g, sheet.ink.b, 0.4)
            }
            DragHandler {
                target: null
                xAxis.enabled: false
                // The last drag distance: the handler forgets it as it ends.
                property real lastDy: 0
                onTranslationChanged: if (active) lastDy = translation.y
                onActiveChanged: {
                    if (active) lastDy = 0
                    else if (lastDy > 60) sheet.model.closeLongMessage()
                }
            }
        }
        Flickable {
            id: longFlick
            objectName: "longMessageScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            clip: true
            contentWidth: width
            contentHeight: longText.implicitHeight + 8
            NumberAnimation on contentY { id: toMatch; duration: 250; easing.type: Easing.OutCubic; running: false }
            TextEdit {
                id: longText
                objectName: "longMessageText"
                width: longFlick.width
                readonly property bool marked: sheet.search.highlightedHtml !== ""
                text: marked ? sheet.search.highlightedHtml : sheet.search.displayHtml
                textFormat: TextEdit.RichText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font.pixelSize: 16
                color: sheet.ink
                horizontalAlignment: sheet.model.longMessageRightToLeft ? TextEdit.AlignRight : TextEdit.AlignLeft
                selectionColor: sheet.sheetDark ? Qt.rgba(1, 1, 1, 0.34) : Qt.rgba(0, 0, 0, 0.26)
                selectedTextColor: sheet.ink
                onLinkActivated: link => sheet.model.longMessageLinkActivated(link)
                HoverHandler {
                    cursorShape: longText.hoveredLink.length > 0 ? Qt.PointingHandCursor : Qt.IBeamCursor
                }
                // Watches a selection drag without taking it from the text.
                PointHandler {
                    id: selectDrag
                    target: null
                    acceptedButtons: Qt.LeftButton
                }
            }
            function showMatch() {
                const at = sheet.search.currentOffset
                if (at < 0 || contentHeight <= height) return
                const r = longText.positionToRectangle(at)
                const target = Math.max(0, Math.min(contentHeight - height, r.y - height / 2 + 11))
                toMatch.to = target
                toMatch.restart()
            }
            Connections {
                target: sheet.search
                function onChanged() { Qt.callLater(longFlick.showMatch) }
            }
            // A selection dragged to or past an edge scrolls the text (a 22 high caret
            // box past the edge, at 30 times its distance a second) and the selection
            // follows the pointer into the text that came into view.
            readonly property real pointerY: selectDrag.active ? selectDrag.point.position.y - contentY : 0
            function edgeDistance(y) {
                if (y + 22 > height) return y + 22 - height
                if (y < 0) return y
                return 0
            }
            function autoScrollStep(pointerX, y, seconds) {
                const distance = edgeDistance(y)
                if (distance === 0 || contentHeight <= height) return 0
                const before = contentY
                contentY = Math.max(0, Math.min(contentHeight - height, contentY + distance * 30 * seconds))
                longText.moveCursorSelection(longText.positionAt(pointerX, y + contentY), TextEdit.SelectCharacters)
                return contentY - before
            }
            FrameAnimation {
                running: selectDrag.active && longText.selectedText !== "" && longFlick.edgeDistance(longFlick.pointerY) !== 0
                onTriggered: longFlick.autoScrollStep(selectDrag.point.position.x, longFlick.pointerY, frameTime)
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(sheet.ink.r, sheet.ink.g, sheet.ink.b, 0.15) }
        Rectangle {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 8
            Layout.bottomMargin: 24
            height: 44
            radius: 20
            color: Qt.tint(sheet.color, Qt.rgba(sheet.ink.r, sheet.ink.g, sheet.ink.b, 0.1))
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 8
                spacing: 6
                GlyphIcon { glyph: "search"; size: 20; tint: sheet.muted }
                TextField {
                    id: searchField
                    objectName: "longMessageSearchField"
                    Layout.fillWidth: true
                    placeholderText: "Search in message"
                    placeholderTextColor: sheet.muted
                    color: sheet.ink
                    font.pixelSize: 14
                    background: null
                    Accessible.name: "Search in message"
                    onTextChanged: sheet.search.search(text)
                }
                Label {
                    textFormat: Text.PlainText
                    visible: sheet.search.query !== ""
                    text: sheet.search.counter
                    font.pixelSize: 12
                    color: sheet.muted
                }
                Repeater {
                    model: sheet.search.query !== "" ? ["keyboard_up", "keyboard_down"] : []
                    delegate: Rectangle {
                        id: step
                        required property string modelData
                        readonly property bool enabledStep: sheet.search.matchCount > 0
                        width: 28
                        height: 28
                        radius: 14
                        color: Qt.rgba(sheet.ink.r, sheet.ink.g, sheet.ink.b, enabledStep ? 0.15 : 0.07)
                        GlyphIcon { anchors.centerIn: parent; glyph: step.modelData; size: 20; tint: step.enabledStep ? sheet.ink : sheet.muted }
                        Clickable {
                            anchors.fill: parent
                            tapHandled: step.enabledStep
                            accessibleName: step.modelData === "keyboard_up" ? "Previous match" : "Next match"
                            onTapped: step.modelData === "keyboard_up" ? sheet.search.previous() : sheet.search.next()
                        }
                    }
                }
                Rectangle {
                    visible: sheet.search.query !== ""
                    width: 28
                    height: 28
                    radius: 14
                    color: "#E53935"
                    GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: 18; tint: "white" }
                    Clickable {
                        anchors.fill: parent
                        tapHandled: parent.visible
                        accessibleName: "Close the search"
                        onTapped: searchField.text = ""
                    }
                }
            }
        }
    }
}
