import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// The search's filters in a bottom sheet: the day (with its calendar), starred only, the
// sender (which hands over to the sender picker), the message kinds and "Clear filters".
// Every change searches again while the sheet stays open.
BottomSheet {
    id: sheet
    objectName: "inChatSearchFilterSheet"
    required property QtObject search
    readonly property color fg: colors ? colors.onSurface : "#1C1B1F"
    readonly property color muted: colors ? colors.outline : "#79747E"
    readonly property color primary: colors ? colors.primary : "#6750A4"

    RowLayout {
        width: parent.width - 32
        x: 16
        height: 48
        Label { textFormat: Text.PlainText; text: "Search filters"; font.pixelSize: 18; font.weight: Font.DemiBold; color: sheet.fg; Layout.fillWidth: true }
        ToolButton {
            objectName: "inChatSearchDateButton"
            visible: sheet.search.dayLabel === ""
            contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "calendar_today"; size: 20; tint: sheet.fg } }
            Accessible.name: "Filter by date"
            ToolTip.text: "Filter by date"
            ToolTip.visible: hovered
            onClicked: calendar.openOnStart()
        }
        Rectangle {
            objectName: "inChatSearchDayPill"
            visible: sheet.search.dayLabel !== ""
            radius: 16
            color: Qt.rgba(sheet.primary.r, sheet.primary.g, sheet.primary.b, 0.18)
            implicitWidth: dayRow.implicitWidth + 16
            implicitHeight: 32
            RowLayout {
                id: dayRow
                anchors.centerIn: parent
                spacing: 4
                Label {
                    textFormat: Text.PlainText
                    text: sheet.search.dayLabel
                    color: sheet.fg
                    MouseArea {
                        id: dayTap
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        Accessible.role: Accessible.Button
                        Accessible.name: sheet.search.dayLabel + " — tap to change date, X to clear"
                        ToolTip.text: Accessible.name
                        ToolTip.visible: containsMouse
                        onClicked: calendar.openOnStart()
                    }
                }
                ToolButton {
                    implicitWidth: 24
                    implicitHeight: 24
                    padding: 0
                    contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: 16; tint: sheet.fg } }
                    Accessible.name: "Clear date"
                    ToolTip.text: "Clear date"
                    ToolTip.visible: hovered
                    onClicked: sheet.search.clearDay()
                }
            }
        }
    }
    RowLayout {
        x: 16
        width: parent.width - 24
        spacing: 8
        GlyphIcon { glyph: "star"; size: 20; tint: "#FFB300" }
        Label { textFormat: Text.PlainText; text: "Starred messages only"; color: sheet.fg; Layout.fillWidth: true }
        Switch {
            objectName: "inChatSearchStarred"
            Accessible.name: "Starred messages only"
            checked: sheet.search.starredOnly
            onToggled: sheet.search.starredOnly = checked
        }
    }
    ItemDelegate {
        objectName: "inChatSearchSenderRow"
        width: parent.width
        Accessible.name: "Sender"
        contentItem: ColumnLayout {
            spacing: 2
            Label { textFormat: Text.PlainText; text: "Sender"; color: sheet.fg }
            Label { textFormat: Text.PlainText; text: sheet.search.senderSubtitle; color: sheet.muted; font.pixelSize: 12 }
        }
        onClicked: {
            sheet.close()
            sheet.search.openSenderPicker()
        }
    }
    Label { textFormat: Text.PlainText; x: 16; topPadding: 8; text: "Message type"; color: sheet.muted; font.pixelSize: 13 }
    Flow {
        x: 16
        width: parent.width - 32
        spacing: 8
        topPadding: 6
        bottomPadding: 6
        Repeater {
            model: sheet.search.typeChips
            delegate: Button {
                required property var modelData
                readonly property bool chosen: sheet.search.chosenTypes.indexOf(modelData.type) >= 0
                objectName: "inChatSearchType_" + modelData.type
                text: modelData.label
                checkable: true
                checked: chosen
                flat: !chosen
                highlighted: chosen
                Accessible.name: text
                onClicked: sheet.search.setType(modelData.type, !chosen)
            }
        }
    }
    Button {
        objectName: "inChatSearchClearFilters"
        x: parent.width - width - 8
        flat: true
        text: "Clear filters"
        enabled: sheet.search.filtersActive
        Accessible.name: text
        onClicked: sheet.search.clearFilters()
    }

    // Only a month calendar: a pick closes it with that day, a tap outside answers nothing.
    Popup {
        id: calendar
        objectName: "inChatSearchCalendar"
        parent: Overlay.overlay
        modal: true
        Overlay.modal: ModalVeil {}
        focus: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        width: parent ? Math.min(400, parent.width - 32) : 360
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? (parent.height - height) / 2 : 0
        property int year: 2025
        property int month: 0
        readonly property int firstYear: sheet.search.calendarFirstYear
        readonly property int lastYear: sheet.search.calendarLastYear
        function openOnStart() {
            year = sheet.search.calendarStartYear
            month = sheet.search.calendarStartMonth - 1
            open()
        }
        function step(by) {
            const m = year * 12 + month + by
            if (m < firstYear * 12 || m > lastYear * 12 + 11) return
            year = Math.floor(m / 12)
            month = m % 12
        }
        background: Rectangle { color: sheet.colors ? sheet.colors.surface : "#FFFFFF"; radius: 16 }
        contentItem: ColumnLayout {
            spacing: 4
            RowLayout {
                Layout.fillWidth: true
                ToolButton {
                    contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "chevron_left"; size: 22; tint: sheet.fg } }
                    Accessible.name: "Previous month"
                    onClicked: calendar.step(-1)
                }
                Label {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: Qt.locale().standaloneMonthName(calendar.month) + " " + calendar.year
                    color: sheet.fg
                    font.weight: Font.DemiBold
                }
                ToolButton {
                    contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "next"; size: 22; tint: sheet.fg } }
                    Accessible.name: "Next month"
                    onClicked: calendar.step(1)
                }
            }
            DayOfWeekRow { Layout.fillWidth: true; locale: grid.locale }
            MonthGrid {
                id: grid
                objectName: "inChatSearchMonth"
                Layout.fillWidth: true
                month: calendar.month
                year: calendar.year
                delegate: Label {
                    required property var model
                    readonly property bool pickable: model.month === calendar.month && model.year >= calendar.firstYear && model.year <= calendar.lastYear
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    text: model.day
                    opacity: pickable ? 1 : 0.3
                    color: sheet.fg
                    MouseArea {
                        anchors.fill: parent
                        enabled: parent.pickable
                        cursorShape: Qt.PointingHandCursor
                        Accessible.role: Accessible.Button
                        Accessible.name: parent.text
                        onClicked: {
                            const m = parent.model
                            calendar.close()
                            if (sheet.visible) sheet.search.pickDay(m.year, m.month + 1, m.day)
                        }
                    }
                }
            }
        }
    }
}
