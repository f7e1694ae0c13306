import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// The header while searching the conversation: back, and one rounded bar with the search
// icon, the filter pill, the match count, the query field, its clear button and the filter
// button.
Rectangle {
    id: bar
    objectName: "inChatSearchBar"
    required property QtObject search
    property QtObject colors: null
    readonly property color fg: colors ? colors.onSurface : "#1C1B1F"
    readonly property color muted: colors ? colors.outline : "#79747E"
    readonly property color primary: colors ? colors.primary : "#6750A4"
    readonly property color field: colors ? colors.surfaceContainerHighest : "#E6E0E9"
    // The filter button asks for the sheet.
    signal filtersRequested()
    color: colors ? colors.surface : "#FFFFFF"
    visible: search.active

    Connections {
        target: bar.search
        function onFocusQuery(focus) {
            if (focus) query.forceActiveFocus()
            else query.focus = false
        }
        function onChanged() {
            if (query.text !== bar.search.query) query.text = bar.search.query
        }
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 4
        anchors.rightMargin: 8
        spacing: 4
        ToolButton {
            objectName: "inChatSearchBack"
            contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 22; tint: bar.fg } }
            Accessible.name: "Back"
            onClicked: bar.search.exit()
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 40
            radius: 20
            color: bar.field
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 4
                spacing: 6
                GlyphIcon { glyph: "search"; size: 20; tint: bar.muted }
                Rectangle {
                    objectName: "inChatSearchPill"
                    visible: bar.search.filtersActive
                    radius: 12
                    color: Qt.rgba(bar.primary.r, bar.primary.g, bar.primary.b, 0.18)
                    Layout.preferredHeight: 24
                    Layout.preferredWidth: Math.min(120, pillText.implicitWidth + 34)
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 8
                        anchors.rightMargin: 2
                        spacing: 2
                        Label {
                            id: pillText
                            textFormat: Text.PlainText
                            text: bar.search.pillLabel
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font.pixelSize: 12
                            color: bar.fg
                            Layout.fillWidth: true
                        }
                        Clickable {
                            Layout.preferredWidth: 20
                            Layout.preferredHeight: 20
                            tapHandled: true
                            accessibleName: "Clear filters"
                            onTapped: bar.search.clearFilters()
                            GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: 14; tint: bar.fg }
                        }
                    }
                }
                Label {
                    objectName: "inChatSearchCount"
                    textFormat: Text.PlainText
                    visible: text !== ""
                    text: bar.search.matchCount
                    font.pixelSize: 12
                    color: bar.muted
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    Layout.maximumWidth: 88
                }
                TextField {
                    id: query
                    objectName: "inChatSearchField"
                    Layout.fillWidth: true
                    placeholderText: "Search..."
                    background: Item {}
                    color: bar.fg
                    selectByMouse: true
                    Accessible.name: "Search..."
                    onTextEdited: bar.search.setQuery(text)
                    Keys.onEscapePressed: bar.search.exit()
                }
                ToolButton {
                    objectName: "inChatSearchClear"
                    visible: query.text !== ""
                    enabled: visible
                    contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: 18; tint: bar.fg } }
                    Accessible.name: "Clear"
                    onClicked: bar.search.clearQuery()
                }
                ToolButton {
                    objectName: "inChatSearchFilters"
                    contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "filter_list"; size: 20; tint: bar.search.filtersActive ? bar.primary : bar.fg } }
                    Accessible.name: "Search filters"
                    ToolTip.text: "Search filters"
                    ToolTip.visible: hovered
                    onClicked: bar.filtersRequested()
                }
            }
        }
    }
}
