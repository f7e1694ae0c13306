import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// The school calendar: a month or week grid over the selected day's items, or the day view
// of half-hour slots; a tap on an item opens its details.
Page {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    readonly property color primary: colors ? colors.primary : "#6750A4"
    readonly property color muted: colors ? colors.outline : "#757575"
    readonly property color fg: colors ? colors.onSurface : "#1C1B1F"
    readonly property bool dark: colors ? colors.dark : false
    implicitWidth: 400
    implicitHeight: 640

    function itemColor(c) { return c && c.length > 0 ? c : screen.primary }
    function tint(c, a) { const k = c && c.length > 0 ? Qt.color(c) : screen.primary; return Qt.rgba(k.r, k.g, k.b, a) }
    // Text on an item's colour: white, or the theme's own on its primary colour.
    function onItem(c) { return c && c.length > 0 ? "white" : (colors ? colors.onPrimary : "white") }
    function glyphOf(icon) { return icon === "repeat" ? "repeat" : icon === "time" ? "schedule" : "calendar_today" }

    background: Rectangle { color: screen.colors ? screen.colors.background : "white" }

    header: ToolBar {
        background: Rectangle { color: screen.colors ? screen.colors.surface : "#F6F6F6" }
        ColumnLayout {
            anchors.fill: parent
            spacing: 0
            RowLayout {
                Layout.fillWidth: true
                Layout.preferredHeight: 48
                ToolButton {
                    visible: screen.pages !== null
                    contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 22; tint: screen.fg } }
                    Accessible.name: "Back"
                    onClicked: screen.pages.pop()
                }
                Label {
                    textFormat: Text.PlainText
                    objectName: "calendarTitle"
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    text: screen.model.bodyState === "content" ? screen.model.title : "Calendar"
                    font.bold: true
                    font.pixelSize: 20
                    elide: Text.ElideRight
                }
                ToolButton {
                    visible: screen.model.viewMode === "month"
                    contentItem: Item {
                        GlyphIcon {
                            anchors.centerIn: parent
                            glyph: screen.model.monthStyle === "pills" ? "view_module" : "view_agenda"
                            size: 22; tint: screen.fg
                        }
                    }
                    Accessible.name: screen.model.styleTooltip
                    ToolTip.text: screen.model.styleTooltip
                    ToolTip.visible: hovered
                    onClicked: screen.model.toggleMonthStyle()
                }
                ToolButton {
                    id: viewButton
                    contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "view_day"; size: 22; tint: screen.fg } }
                    Accessible.name: "View Mode"
                    ToolTip.text: "View Mode"
                    ToolTip.visible: hovered
                    onClicked: viewMenu.open()
                    Menu {
                        id: viewMenu
                        y: viewButton.height
                        Material.theme: screen.dark ? Material.Dark : Material.Light
                        MenuItem { text: "Month"; onTriggered: screen.model.setViewMode("month") }
                        MenuItem { text: "Week"; onTriggered: screen.model.setViewMode("week") }
                        MenuItem { text: "Day"; onTriggered: screen.model.setViewMode("day") }
                    }
                }
                BusyIndicator {
                    visible: screen.model.syncing
                    running: visible
                    Layout.preferredWidth: 32
                    Layout.preferredHeight: 32
                }
                ToolButton {
                    visible: !screen.model.syncing
                    contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "refresh"; size: 22; tint: screen.fg } }
                    Accessible.name: "Sync and Refresh"
                    ToolTip.text: "Sync and Refresh"
                    ToolTip.visible: hovered
                    onClicked: screen.model.syncAndRefresh()
                }
            }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: 6
                spacing: 0
                Repeater {
                    model: [{ label: "All", glyph: "list" }, { label: "Calendar", glyph: "calendar_today" },
                            { label: "Attendance", glyph: "schedule" }]
                    delegate: AbstractButton {
                        id: segment
                        required property var modelData
                        required property int index
                        readonly property bool chosen: screen.model.filterIndex === index
                        implicitWidth: segmentRow.implicitWidth + 24
                        implicitHeight: 32
                        Accessible.name: modelData.label
                        onClicked: screen.model.setFilter(index)
                        background: Rectangle {
                            radius: segment.index === 1 ? 0 : 16
                            color: segment.chosen ? screen.tint("", 0.2) : "transparent"
                            border.color: Qt.rgba(0.5, 0.5, 0.5, 0.45)
                        }
                        contentItem: Item {
                            RowLayout {
                                id: segmentRow
                                anchors.centerIn: parent
                                spacing: 6
                                GlyphIcon { glyph: segment.modelData.glyph; size: 16; tint: segment.chosen ? screen.primary : screen.fg }
                                Label { textFormat: Text.PlainText; text: segment.modelData.label; font.bold: segment.chosen; color: screen.fg }
                            }
                        }
                    }
                }
            }
        }
    }

    BusyIndicator {
        objectName: "calendarLoading"
        anchors.centerIn: parent
        visible: screen.model.bodyState === "loading"
        running: visible
    }

    ColumnLayout {
        anchors.centerIn: parent
        visible: screen.model.bodyState === "error"
        spacing: 12
        GlyphIcon { Layout.alignment: Qt.AlignHCenter; glyph: "error_outline"; size: 40; tint: screen.colors ? screen.colors.error : "red" }
        Label { Layout.alignment: Qt.AlignHCenter; text: screen.model.error; textFormat: Text.PlainText }
        Button { Layout.alignment: Qt.AlignHCenter; text: "Retry"; Accessible.name: "Retry"; onClicked: screen.model.retry() }
    }

    // Pull-to-refresh over a list: a ring follows the pull, a release past the mark runs
    // the model's refresh, and it spins until that refresh ends.
    component PullIndicator: Rectangle {
        id: pull
        required property Flickable list
        readonly property real distance: Math.max(0, pull.list.originY - pull.list.contentY)
        readonly property bool armed: distance >= 72
        readonly property bool running: screen.model.refreshing
        // The day view's list sits in its column, which fills the page as the grid does.
        readonly property real listTop: pull.list.y + (pull.list.parent === pull.parent ? 0 : pull.list.parent.y)
        x: (parent.width - width) / 2
        y: listTop + (running ? 16 : Math.min(distance, 96) - 40)
        z: 2
        width: 40; height: 40; radius: 20
        visible: pull.list.visible && (running || distance > 0)
        opacity: running ? 1 : Math.min(1, distance / 72)
        color: screen.colors ? screen.colors.surface : "white"
        border.width: 1
        border.color: Qt.rgba(0.5, 0.5, 0.5, 0.25)
        objectName: "pullIndicator"
        Accessible.name: running ? "Refreshing" : ""
        BusyIndicator {
            anchors.centerIn: parent
            visible: pull.running
            running: visible
            implicitWidth: 28; implicitHeight: 28
        }
        GlyphIcon {
            anchors.centerIn: parent
            visible: !pull.running
            glyph: "refresh"
            size: 22
            rotation: pull.distance * 3
            tint: pull.armed ? screen.primary : screen.muted
        }
    }

    // The selected day's items under the grid.
    component ItemCard: Rectangle {
        id: card
        required property var entry
        width: parent ? parent.width : 300
        implicitHeight: cardRow.implicitHeight + 20
        radius: 10
        color: entry.allDay ? Qt.rgba(0.5, 0.5, 0.5, 0.12) : (screen.colors ? screen.colors.surface : "white")
        border.color: entry.allDay ? Qt.rgba(0.5, 0.5, 0.5, 0.5) : screen.tint(entry.color, 0.3)
        RowLayout {
            id: cardRow
            anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: 10 }
            spacing: 10
            Rectangle {
                Layout.preferredWidth: 36
                Layout.preferredHeight: 36
                radius: 18
                color: card.entry.allDay ? "#9E9E9E" : screen.itemColor(card.entry.color)
                GlyphIcon {
                    anchors.centerIn: parent
                    glyph: screen.glyphOf(card.entry.icon)
                    size: 20
                    tint: card.entry.allDay ? "white" : screen.onItem(card.entry.color)
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label { Layout.fillWidth: true; text: card.entry.title; font.bold: true; elide: Text.ElideRight; textFormat: Text.PlainText }
                Label { textFormat: Text.PlainText; text: card.entry.subtitle; color: screen.muted; font.pixelSize: 12 }
                Label {
                    Layout.fillWidth: true
                    visible: card.entry.description.length > 0
                    text: card.entry.description
                    textFormat: Text.PlainText
                    maximumLineCount: 2
                    wrapMode: Text.Wrap
                    elide: Text.ElideRight
                    font.pixelSize: 12
                }
            }
            GlyphIcon { visible: card.entry.completed; glyph: "check_circle"; size: 18; tint: "#4CAF50" }
            GlyphIcon { visible: card.entry.cancelled; glyph: "cancel"; size: 18; tint: "#F44336" }
            GlyphIcon { glyph: "chevron_right"; size: 20; tint: screen.muted }
        }
        MouseArea {
            anchors.fill: parent
            Accessible.name: card.entry.title
            onClicked: screen.model.openItem(card.entry.id)
        }
    }

    Flickable {
        id: gridView
        objectName: "calendarGrid"
        anchors.fill: parent
        visible: screen.model.bodyState === "content" && screen.model.viewMode !== "day"
        contentHeight: gridColumn.implicitHeight + 16
        boundsBehavior: Flickable.DragOverBounds
        clip: true
        onDragEnded: if (originY - contentY >= 72) screen.model.refresh()
        ColumnLayout {
            id: gridColumn
            width: gridView.width
            spacing: 0
            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 8
                ToolButton {
                    contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "chevron_left"; size: 22; tint: screen.fg } }
                    Accessible.name: "Previous"
                    onClicked: screen.model.previousPage()
                }
                Label {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: screen.model.monthTitle
                    font.pixelSize: 17
                    font.bold: true
                }
                Button {
                    flat: true
                    text: screen.model.formatLabel
                    Accessible.name: screen.model.formatLabel
                    onClicked: screen.model.cycleFormat()
                }
                ToolButton {
                    contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "chevron_right"; size: 22; tint: screen.fg } }
                    Accessible.name: "Next"
                    onClicked: screen.model.nextPage()
                }
            }
            Row {
                Layout.fillWidth: true
                Layout.leftMargin: 8
                Repeater {
                    model: ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
                    delegate: Label {
                        textFormat: Text.PlainText
                        required property string modelData
                        width: (gridView.width - 16) / 7
                        horizontalAlignment: Text.AlignHCenter
                        text: modelData
                        color: screen.muted
                        font.pixelSize: 12
                    }
                }
            }
            Grid {
                id: cells
                Layout.leftMargin: 8
                Layout.topMargin: 4
                columns: 7
                readonly property real cellWidth: (gridView.width - 16) / 7
                Repeater {
                    model: screen.model.gridDays
                    delegate: Rectangle {
                        id: cell
                        required property var modelData
                        readonly property bool pills: screen.model.monthStyle === "pills"
                        width: cells.cellWidth
                        height: screen.model.rowHeight
                        radius: 4
                        opacity: modelData.inMonth || screen.model.formatLabel !== "Month" ? 1 : 0.45
                        color: modelData.isToday ? screen.tint("", 0.16) : "transparent"
                        border.width: modelData.isSelected ? 2 : (pills ? 0.5 : 0)
                        border.color: modelData.isSelected ? screen.primary : Qt.rgba(0.5, 0.5, 0.5, 0.3)
                        Label {
                            textFormat: Text.PlainText
                            x: cell.pills ? 4 : (parent.width - width) / 2
                            y: 3
                            text: cell.modelData.day
                            font.bold: cell.modelData.isToday || cell.modelData.isSelected
                            color: cell.modelData.isToday || cell.modelData.isSelected ? screen.primary : screen.fg
                            font.pixelSize: 13
                        }
                        Column {
                            visible: cell.pills
                            x: 2; y: 20
                            width: parent.width - 4
                            spacing: 1
                            Repeater {
                                model: cell.modelData.pills
                                delegate: Rectangle {
                                    required property var modelData
                                    width: parent.width
                                    height: 13
                                    radius: 3
                                    color: screen.itemColor(modelData.color)
                                    Text {
                                        anchors { fill: parent; leftMargin: 3; rightMargin: 2 }
                                        text: parent.modelData.title
                                        textFormat: Text.PlainText
                                        color: screen.onItem(parent.modelData.color)
                                        font.pixelSize: 9
                                        elide: Text.ElideRight
                                        verticalAlignment: Text.AlignVCenter
                                    }
                                }
                            }
                            Text {
                                textFormat: Text.PlainText
                                visible: cell.modelData.more.length > 0
                                text: cell.modelData.more
                                font.pixelSize: 9
                                color: screen.muted
                            }
                        }
                        Row {
                            visible: !cell.pills
                            anchors { horizontalCenter: parent.horizontalCenter; bottom: parent.bottom; bottomMargin: 6 }
                            spacing: 3
                            Repeater {
                                model: cell.modelData.dots
                                delegate: Rectangle { width: 6; height: 6; radius: 3; color: screen.primary }
                            }
                        }
                        MouseArea {
                            anchors.fill: parent
                            Accessible.name: "Day " + cell.modelData.day
                            onClicked: screen.model.selectDay(cell.modelData.date)
                        }
                    }
                }
            }
            Rectangle { Layout.fillWidth: true; Layout.topMargin: 8; implicitHeight: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 12
                spacing: 12
                ColumnLayout {
                    Layout.alignment: Qt.AlignTop
                    spacing: 0
                    Label {
                        textFormat: Text.PlainText
                        Layout.alignment: Qt.AlignHCenter
                        text: screen.model.selectedDayNumber
                        font.pixelSize: 28
                        font.bold: true
                        color: screen.model.selectedIsToday ? screen.primary : screen.fg
                    }
                    Label { textFormat: Text.PlainText; Layout.alignment: Qt.AlignHCenter; text: screen.model.selectedWeekday; color: screen.muted }
                }
                Column {
                    Layout.fillWidth: true
                    spacing: 8
                    Label {
                        textFormat: Text.PlainText
                        objectName: "noEvents"
                        visible: screen.model.selectedItems.length === 0
                        text: "No events"
                        color: screen.muted
                        topPadding: 10
                    }
                    Repeater {
                        model: screen.model.selectedItems
                        delegate: ItemCard { required property var modelData; entry: modelData }
                    }
                }
            }
        }
    }

    // The day view: a header to move between days, the all-day items, then the slots.
    ColumnLayout {
        objectName: "dayView"
        anchors.fill: parent
        visible: screen.model.bodyState === "content" && screen.model.viewMode === "day"
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 8
            ToolButton {
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "chevron_left"; size: 22; tint: screen.fg } }
                Accessible.name: "Previous day"
                ToolTip.text: "Previous day"
                ToolTip.visible: hovered
                onClicked: screen.model.previousDay()
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                RowLayout {
                    Layout.alignment: Qt.AlignHCenter
                    Label { textFormat: Text.PlainText; text: screen.model.dayTitle; font.bold: true; font.pixelSize: 16; elide: Text.ElideRight }
                    Rectangle {
                        visible: screen.model.dayIsToday
                        implicitWidth: todayBadge.implicitWidth + 12
                        implicitHeight: todayBadge.implicitHeight + 4
                        radius: 8
                        color: screen.primary
                        Label {
                            textFormat: Text.PlainText
                            id: todayBadge
                            anchors.centerIn: parent
                            text: "Today"
                            color: screen.colors ? screen.colors.onPrimary : "white"
                            font.pixelSize: 11
                        }
                    }
                }
                Label { textFormat: Text.PlainText; Layout.alignment: Qt.AlignHCenter; text: screen.model.slotCountText; color: screen.muted; font.pixelSize: 12 }
            }
            Button {
                visible: !screen.model.dayIsToday
                flat: true
                text: "Today"
                Accessible.name: "Today"
                onClicked: screen.model.goToToday()
            }
            Item { visible: screen.model.dayIsToday; implicitWidth: 48 }
            ToolButton {
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "chevron_right"; size: 22; tint: screen.fg } }
                Accessible.name: "Next day"
                ToolTip.text: "Next day"
                ToolTip.visible: hovered
                onClicked: screen.model.nextDay()
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            visible: screen.model.allDayItems.length > 0
            spacing: 4
            RowLayout {
                GlyphIcon { glyph: "event"; size: 16; tint: screen.muted }
                Label { textFormat: Text.PlainText; text: "All Day"; color: screen.muted; font.bold: true }
            }
            Repeater {
                model: screen.model.allDayItems
                delegate: Rectangle {
                    id: allDay
                    required property var modelData
                    Layout.fillWidth: true
                    implicitHeight: 30
                    color: screen.tint(modelData.color, 0.1)
                    Rectangle { width: 3; height: parent.height; color: screen.itemColor(allDay.modelData.color) }
                    RowLayout {
                        anchors { fill: parent; leftMargin: 10; rightMargin: 8 }
                        GlyphIcon { glyph: screen.glyphOf(allDay.modelData.icon); size: 16; tint: screen.itemColor(allDay.modelData.color) }
                        Label { Layout.fillWidth: true; text: allDay.modelData.title; elide: Text.ElideRight; textFormat: Text.PlainText }
                    }
                    MouseArea {
                        anchors.fill: parent
                        Accessible.name: allDay.modelData.title
                        onClicked: screen.model.openItem(allDay.modelData.id)
                    }
                }
            }
        }
        ListView {
            id: slotList
            objectName: "slotList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            // The slots take the pull gesture from their top, as the grid does.
            boundsBehavior: Flickable.DragOverBounds
            onDragEnded: if (originY - contentY >= 72) screen.model.refresh()
            model: screen.model.timeRows
            delegate: Item {
                id: slotRow
                required property var modelData
                width: slotList.width
                height: 80
                Rectangle {
                    anchors.fill: parent
                    color: slotRow.modelData.current ? screen.tint("", 0.06) : "transparent"
                }
                Column {
                    x: 8; y: 4
                    width: 64
                    Label {
                        textFormat: Text.PlainText
                        text: slotRow.modelData.label
                        font.pixelSize: 13
                        color: slotRow.modelData.current ? screen.primary : screen.fg
                    }
                    Label { textFormat: Text.PlainText; topPadding: 4; text: slotRow.modelData.quarter; font.pixelSize: 10; color: screen.muted }
                }
                Rectangle {
                    x: 78; width: 2; height: parent.height
                    color: slotRow.modelData.current ? screen.primary : Qt.rgba(0.5, 0.5, 0.5, 0.3)
                }
                Item {
                    id: area
                    x: 84
                    width: parent.width - 88
                    height: parent.height
                    Repeater {
                        model: slotRow.modelData.blocks
                        delegate: Rectangle {
                            id: block
                            required property var modelData
                            x: modelData.leftFraction * area.width
                            y: modelData.top
                            width: modelData.widthFraction * area.width - 2
                            height: Math.max(modelData.height, 4)
                            color: modelData.completed ? Qt.rgba(0.6, 0.6, 0.6, 0.25)
                                 : modelData.cancelled ? Qt.rgba(0.95, 0.3, 0.3, 0.18) : screen.tint(modelData.color, 0.1)
                            Rectangle { width: 3; height: parent.height; color: screen.itemColor(block.modelData.barColor) }
                            Rectangle {
                                visible: block.modelData.topBorder
                                width: parent.width; height: 1
                                color: screen.tint(block.modelData.color, 0.3)
                            }
                            Rectangle {
                                visible: block.modelData.bottomBorder
                                y: parent.height - 1
                                width: parent.width; height: 1
                                color: screen.tint(block.modelData.color, 0.3)
                            }
                            Column {
                                visible: block.modelData.showContent
                                x: 8; y: 3
                                width: parent.width - 12
                                Label {
                                    width: parent.width
                                    text: block.modelData.title
                                    textFormat: Text.PlainText
                                    font.bold: true
                                    font.pixelSize: block.modelData.fontSize
                                    font.strikeout: block.modelData.completed
                                    color: block.modelData.completed ? "#9E9E9E" : screen.fg
                                    elide: Text.ElideRight
                                }
                                Label {
                                    textFormat: Text.PlainText
                                    visible: block.modelData.showDuration
                                    text: block.modelData.durationText
                                    font.pixelSize: 11
                                    color: screen.muted
                                }
                                Row {
                                    visible: block.modelData.showStatus
                                    spacing: 2
                                    GlyphIcon { visible: block.modelData.completed; glyph: "check_circle"; size: 12; tint: "#4CAF50" }
                                    GlyphIcon { visible: block.modelData.cancelled; glyph: "cancel"; size: 12; tint: "#F44336" }
                                    GlyphIcon { visible: block.modelData.recurring; glyph: "repeat"; size: 12; tint: "#2196F3" }
                                }
                            }
                            MouseArea {
                                anchors.fill: parent
                                Accessible.name: block.modelData.title
                                onClicked: screen.model.openItem(block.modelData.id)
                            }
                        }
                    }
                }
                Rectangle { y: parent.height - 1; width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.2) }
            }
            Connections {
                target: screen.model
                function onScrollRequested() {
                    scrollAnimation.to = Math.min(screen.model.scrollSlot * 80,
                                                  Math.max(0, slotList.contentHeight - slotList.height))
                    scrollAnimation.restart()
                }
            }
            NumberAnimation { id: scrollAnimation; target: slotList; property: "contentY"; duration: 500; easing.type: Easing.InOutQuad }
        }
    }

    PullIndicator { list: gridView }
    PullIndicator { list: slotList }

    // The details of the tapped item.
    Popup {
        id: detailsPopup
        objectName: "eventDetails"
        readonly property QtObject details: screen.model.details
        visible: details !== null
        modal: true
        Overlay.modal: ModalVeil {}
        // A popup follows the window's theme, not the page's.
        Material.theme: screen.dark ? Material.Dark : Material.Light
        anchors.centerIn: parent
        width: Math.min(screen.width - 32, 440)
        height: Math.min(implicitHeight, screen.height - 48)
        padding: 20
        onClosed: screen.model.closeDetails()
        background: Rectangle { radius: 16; color: screen.colors ? screen.colors.surface : "white" }
        contentItem: ColumnLayout {
            spacing: 12
            RowLayout {
                Layout.fillWidth: true
                GlyphIcon {
                    glyph: screen.glyphOf(detailsPopup.details ? detailsPopup.details.icon : "")
                    size: 22
                    tint: detailsPopup.details ? screen.itemColor(detailsPopup.details.color) : screen.primary
                }
                Label {
                    Layout.fillWidth: true
                    text: detailsPopup.details ? detailsPopup.details.title : ""
                    textFormat: Text.PlainText
                    font.pixelSize: 18
                    font.bold: true
                    wrapMode: Text.Wrap
                }
            }
            Flickable {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredHeight: detailsColumn.implicitHeight
                contentHeight: detailsColumn.implicitHeight
                clip: true
                ColumnLayout {
                    id: detailsColumn
                    width: parent.width
                    spacing: 10
                    Repeater {
                        model: detailsPopup.details ? detailsPopup.details.sections : []
                        delegate: ColumnLayout {
                            id: section
                            required property var modelData
                            readonly property bool chipRow: modelData.chips !== undefined
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                visible: !section.chipRow
                                textFormat: Text.PlainText
                                text: section.modelData.heading
                                font.bold: true
                                font.pixelSize: 14
                            }
                            Label {
                                visible: !section.chipRow
                                Layout.fillWidth: true
                                text: section.modelData.text
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                color: screen.fg
                            }
                            Flow {
                                visible: section.chipRow
                                Layout.fillWidth: true
                                spacing: 6
                                Repeater {
                                    model: section.chipRow ? section.modelData.chips : []
                                    delegate: Rectangle {
                                        required property var modelData
                                        readonly property color toneColor: modelData.tone === "green" ? "#4CAF50"
                                            : modelData.tone === "red" ? "#F44336" : modelData.tone === "orange" ? "#FF9800" : "#2196F3"
                                        implicitWidth: chipText.implicitWidth + 20
                                        implicitHeight: 28
                                        radius: 14
                                        color: Qt.rgba(toneColor.r, toneColor.g, toneColor.b, screen.dark ? 0.3 : 0.18)
                                        Label { textFormat: Text.PlainText; id: chipText; anchors.centerIn: parent; text: parent.modelData.text; font.pixelSize: 12 }
                                    }
                                }
                            }
                        }
                    }
                    Label {
                        textFormat: Text.PlainText
                        visible: detailsPopup.details ? detailsPopup.details.hasAttachments : false
                        text: detailsPopup.details ? detailsPopup.details.attachmentsHeading : ""
                        font.bold: true
                        font.pixelSize: 14
                    }
                    Repeater {
                        model: detailsPopup.details ? detailsPopup.details.attachments : []
                        delegate: Rectangle {
                            id: attachment
                            required property var modelData
                            required property int index
                            Layout.fillWidth: true
                            implicitHeight: 52
                            radius: 8
                            color: Qt.rgba(0.5, 0.5, 0.5, 0.1)
                            MouseArea {
                                anchors.fill: parent
                                Accessible.name: attachment.modelData.name
                                onClicked: detailsPopup.details.downloadAttachment(attachment.index)
                            }
                            RowLayout {
                                anchors { fill: parent; leftMargin: 10; rightMargin: 4 }
                                GlyphIcon {
                                    glyph: attachment.modelData.kind === "pdf" ? "picture_as_pdf"
                                         : attachment.modelData.kind === "image" ? "image"
                                         : attachment.modelData.kind === "document" ? "description" : "attach_file"
                                    tint: attachment.modelData.kind === "pdf" ? "#F44336"
                                        : attachment.modelData.kind === "image" ? "#2196F3"
                                        : attachment.modelData.kind === "document" ? "#FF9800" : "#9E9E9E"
                                    size: 26
                                }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 0
                                    Label { Layout.fillWidth: true; text: attachment.modelData.name; textFormat: Text.PlainText; elide: Text.ElideRight }
                                    Label { textFormat: Text.PlainText; text: attachment.modelData.size; color: screen.muted; font.pixelSize: 11 }
                                }
                                ToolButton {
                                    contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "download"; size: 20; tint: screen.fg } }
                                    Accessible.name: "Download"
                                    ToolTip.text: "Download"
                                    ToolTip.visible: hovered
                                    onClicked: detailsPopup.details.downloadAttachment(attachment.index)
                                }
                            }
                        }
                    }
                }
            }
            Button {
                Layout.alignment: Qt.AlignRight
                flat: true
                text: "Close"
                Accessible.name: "Close"
                onClicked: detailsPopup.close()
            }
        }
    }
}
