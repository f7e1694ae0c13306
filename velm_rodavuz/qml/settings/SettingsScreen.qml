import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// The settings page: the profile card and the sections of rows, filtered by the search
// field; the dialogs the rows open that are more than a question with buttons.
Page {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    readonly property bool dark: colors ? colors.dark : false
    readonly property color muted: colors ? colors.outline : "#757575"
    readonly property color primary: colors ? colors.primary : Material.accentColor
    readonly property color errorColor: colors ? colors.error : "#B3261E"
    readonly property color cardColor: colors ? colors.surfaceContainer : "#F3F3F3"
    implicitWidth: 400
    implicitHeight: 640

    background: Rectangle { color: screen.colors ? screen.colors.background : "white" }

    Connections {
        target: screen.model
        function onThemeDialogRequested() { themeDialog.open() }
        function onAutoDownloadDialogRequested() {
            autoDownloadDialog.selection = screen.model.autoDownloadIndex
            autoDownloadDialog.open()
        }
        function onBubbleDialogRequested() {
            bubbleDialog.selection = screen.model.bubblePreset
            bubbleDialog.open()
        }
        function onClearAllDialogRequested() {
            clearAllDialog.kept = []
            clearAllDialog.open()
        }
        function onDeleteAccountDialogRequested() {
            deleteField.text = ""
            deleteDialog.open()
        }
    }

    header: ToolBar {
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
                text: "Settings"
                font.bold: true
                font.pixelSize: 20
            }
            TipToolButton {
                objectName: "searchButton"
                tip: screen.model.searching ? "Close search" : "Search settings"
                Accessible.name: tip
                contentItem: Item {
                    GlyphIcon {
                        anchors.centerIn: parent
                        glyph: screen.model.searching ? "close" : "search"
                        size: 22
                        tint: Material.foreground
                    }
                }
                onClicked: {
                    if (screen.model.searching) {
                        searchField.text = ""
                        screen.model.setSearching(false)
                    } else {
                        screen.model.setSearching(true)
                        searchField.forceActiveFocus()
                    }
                }
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        TextField {
            id: searchField
            objectName: "searchField"
            visible: screen.model.searching
            Layout.fillWidth: true
            Layout.margins: 12
            placeholderText: "Search settings..."
            leftPadding: 40
            rightPadding: text.length > 0 ? 40 : 12
            Accessible.name: "Search settings"
            onTextChanged: screen.model.setSearchText(text)
            GlyphIcon {
                anchors { left: parent.left; leftMargin: 10; verticalCenter: parent.verticalCenter }
                glyph: "search"; size: 20; tint: screen.muted
            }
            ToolButton {
                visible: searchField.text.length > 0
                anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                Accessible.name: "Clear search"
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: 18; tint: screen.muted } }
                onClicked: searchField.text = ""
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: screen.model.noMatchText.length > 0
            ColumnLayout {
                anchors.centerIn: parent
                spacing: 12
                GlyphIcon { Layout.alignment: Qt.AlignHCenter; glyph: "search_off"; size: 56; tint: screen.muted }
                Label { textFormat: Text.PlainText; objectName: "noMatchLabel"; Layout.alignment: Qt.AlignHCenter; text: screen.model.noMatchText; color: screen.muted }
            }
        }

        Flickable {
            id: list
            visible: screen.model.noMatchText.length === 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentHeight: content.implicitHeight + 32
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: content
                width: Math.min(list.width - 32, 720)
                x: (list.width - width) / 2
                y: 16
                spacing: 8

                Clickable {
                    objectName: "profileCard"
                    visible: screen.model.showProfileCard
                    Layout.fillWidth: true
                    implicitHeight: 88
                    tapHandled: true
                    accessibleName: "Edit profile"
                    onTapped: screen.model.activate("profile")
                    Rectangle { anchors.fill: parent; radius: 12; color: screen.cardColor }
                    RowLayout {
                        anchors { fill: parent; leftMargin: 16; rightMargin: 8 }
                        spacing: 14
                        Rectangle {
                            width: 64; height: 64; radius: 32
                            color: "transparent"
                            border.width: 2
                            border.color: Qt.rgba(screen.muted.r, screen.muted.g, screen.muted.b, 0.3)
                            UserAvatar {
                                objectName: "profileCardAvatar"
                                anchors.centerIn: parent
                                avatarState: screen.model.profileAvatar
                                radiusPx: 30
                                initials: screen.model.profileInitial
                                background: screen.model.profileAvatarBackground
                                foreground: screen.model.profileAvatarForeground
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label { textFormat: Text.PlainText; objectName: "profileName"; text: screen.model.profileName; font.pixelSize: 18; font.bold: true; elide: Text.ElideRight; Layout.fillWidth: true }
                            Label { textFormat: Text.PlainText; text: screen.model.profileHandle; color: screen.muted; font.pixelSize: 14; elide: Text.ElideRight; Layout.fillWidth: true }
                        }
                        ToolButton {
                            Accessible.name: "Edit profile"
                            contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "edit"; size: 20; tint: screen.primary } }
                            onClicked: screen.model.activate("profile")
                        }
                    }
                }

                Repeater {
                    model: screen.model.sections
                    delegate: ColumnLayout {
                        id: section
                        required property var modelData
                        Layout.fillWidth: true
                        spacing: 6

                        RowLayout {
                            Layout.fillWidth: true
                            Layout.topMargin: 12
                            Layout.leftMargin: 8
                            Label {
                                textFormat: Text.PlainText
                                Layout.fillWidth: true
                                text: section.modelData.title.toUpperCase()
                                color: screen.primary
                                font.pixelSize: 12
                                font.bold: true
                                font.letterSpacing: 1.2
                            }
                            TipToolButton {
                                visible: section.modelData.infoButton
                                tip: "About link tracking & privacy"
                                Accessible.name: tip
                                implicitHeight: 32
                                implicitWidth: 32
                                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "info"; size: 18; tint: screen.primary } }
                                onClicked: screen.model.showLinkTrackerInfo()
                            }
                        }

                        Rectangle {
                            Layout.fillWidth: true
                            implicitHeight: rows.implicitHeight
                            radius: 12
                            color: screen.cardColor
                            ColumnLayout {
                                id: rows
                                width: parent.width
                                spacing: 0
                                Repeater {
                                    model: section.modelData.rows
                                    delegate: ColumnLayout {
                                        id: rowItem
                                        required property var modelData
                                        required property int index
                                        readonly property color accent: modelData.danger ? screen.errorColor : screen.primary
                                        Layout.fillWidth: true
                                        spacing: 0
                                        Rectangle {
                                            visible: rowItem.index > 0
                                            Layout.fillWidth: true
                                            Layout.leftMargin: 64
                                            implicitHeight: 1
                                            color: Qt.rgba(screen.muted.r, screen.muted.g, screen.muted.b, 0.2)
                                        }
                                        Clickable {
                                            objectName: rowItem.modelData.id + "Row"
                                            Layout.fillWidth: true
                                            implicitHeight: Math.max(56, rowText.implicitHeight + 20)
                                            tapHandled: true
                                            accessibleName: rowItem.modelData.title
                                            onTapped: screen.model.activate(rowItem.modelData.id)
                                            RowLayout {
                                                anchors { fill: parent; leftMargin: 14; rightMargin: 10 }
                                                spacing: 14
                                                Rectangle {
                                                    width: 36; height: 36; radius: 9
                                                    color: Qt.rgba(rowItem.accent.r, rowItem.accent.g, rowItem.accent.b, 0.12)
                                                    GlyphIcon { anchors.centerIn: parent; glyph: rowItem.modelData.icon; size: 20; tint: rowItem.accent }
                                                }
                                                ColumnLayout {
                                                    id: rowText
                                                    Layout.fillWidth: true
                                                    spacing: 2
                                                    Label {
                                                        textFormat: Text.PlainText
                                                        Layout.fillWidth: true
                                                        text: rowItem.modelData.title
                                                        font.pixelSize: 15
                                                        font.weight: Font.Medium
                                                        color: rowItem.modelData.danger ? screen.errorColor : Material.foreground
                                                        wrapMode: Text.Wrap
                                                    }
                                                    Label {
                                                        textFormat: Text.PlainText
                                                        Layout.fillWidth: true
                                                        visible: text.length > 0
                                                        text: rowItem.modelData.subtitle
                                                        font.pixelSize: 12
                                                        color: rowItem.modelData.subtitleAccent ? screen.primary : screen.muted
                                                        wrapMode: Text.Wrap
                                                    }
                                                }
                                                Switch {
                                                    visible: rowItem.modelData.toggle
                                                    checked: screen.model.hideNotes
                                                    Accessible.name: rowItem.modelData.title
                                                    onToggled: screen.model.setHideNotes(checked)
                                                }
                                                GlyphIcon {
                                                    visible: !rowItem.modelData.toggle
                                                    glyph: "next"; size: 20; tint: screen.muted
                                                }
                                            }
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    Dialog {
        id: themeDialog
        Material.theme: screen.dark ? Material.Dark : Material.Light
        Material.accent: screen.primary
        objectName: "themeDialog"
        title: "Choose Theme"
        modal: true
        Overlay.modal: ModalVeil {}
        width: 320
        x: (screen.width - width) / 2
        y: (screen.height - height) / 2 - screen.header.height
        ColumnLayout {
            anchors.fill: parent
            spacing: 0
            Repeater {
                model: screen.model.themeChoices
                delegate: RadioButton {
                    required property int index
                    required property string modelData
                    Layout.fillWidth: true
                    text: modelData
                    checked: screen.model.themeMode === index
                    Accessible.name: modelData
                    onClicked: {
                        screen.model.chooseTheme(index)
                        themeDialog.close()
                    }
                }
            }
        }
    }

    Dialog {
        id: autoDownloadDialog
        Material.theme: screen.dark ? Material.Dark : Material.Light
        Material.accent: screen.primary
        objectName: "autoDownloadDialog"
        property int selection: 0
        title: "Auto-download photos, videos & files"
        modal: true
        Overlay.modal: ModalVeil {}
        width: Math.min(screen.width - 48, 460)
        x: (screen.width - width) / 2
        y: Math.max(0, (screen.height - height) / 2 - screen.header.height)
        ColumnLayout {
            anchors.fill: parent
            spacing: 8
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                color: screen.muted
                text: "Voice messages always download automatically. This setting applies to incoming photos, videos, and documents."
            }
            Repeater {
                model: [
                    { title: "Wi\u2011Fi only (default)", subtitle: "For photos, videos, and documents: download automatically only on Wi\u2011Fi or Ethernet. On mobile data, tap to download." },
                    { title: "Wi\u2011Fi and mobile data", subtitle: "Photos, videos, and documents download automatically on Wi\u2011Fi or mobile data (voice always does)." }
                ]
                delegate: RowLayout {
                    id: choiceRow
                    required property var modelData
                    required property int index
                    Layout.fillWidth: true
                    RadioButton {
                        checked: autoDownloadDialog.selection === choiceRow.index
                        Accessible.name: choiceRow.modelData.title
                        onClicked: autoDownloadDialog.selection = choiceRow.index
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label { textFormat: Text.PlainText; text: choiceRow.modelData.title; font.pixelSize: 15 }
                        Label { textFormat: Text.PlainText; Layout.fillWidth: true; text: choiceRow.modelData.subtitle; wrapMode: Text.Wrap; color: screen.muted; font.pixelSize: 12 }
                    }
                }
            }
        }
        footer: DialogButtonBox {
            Button { text: "Cancel"; flat: true; Accessible.name: text; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { text: "Save"; flat: true; Accessible.name: text; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
        onAccepted: screen.model.saveAutoDownload(selection)
    }

    Dialog {
        id: bubbleDialog
        Material.theme: screen.dark ? Material.Dark : Material.Light
        Material.accent: screen.primary
        objectName: "bubbleDialog"
        property string selection: "default"
        readonly property color bubbleFill: screen.model.bubbleColor(selection, screen.dark) || screen.primary
        title: "Sent message color"
        modal: true
        Overlay.modal: ModalVeil {}
        width: Math.min(screen.width - 48, 400)
        x: (screen.width - width) / 2
        y: Math.max(0, (screen.height - height) / 2 - screen.header.height)
        ColumnLayout {
            anchors.fill: parent
            spacing: 12
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: preview.implicitHeight + 24
                radius: 12
                color: Qt.rgba(screen.cardColor.r, screen.cardColor.g, screen.cardColor.b, 0.45)
                border.color: Qt.rgba(screen.muted.r, screen.muted.g, screen.muted.b, 0.2)
                ColumnLayout {
                    id: preview
                    anchors { fill: parent; margins: 12 }
                    spacing: 8
                    Label { textFormat: Text.PlainText; text: screen.model.bubbleLabel(bubbleDialog.selection); font.pixelSize: 12; font.weight: Font.DemiBold }
                    Rectangle {
                        objectName: "bubblePreview"
                        Layout.alignment: Qt.AlignRight
                        implicitWidth: Math.min(200, bubbleText.implicitWidth + 28)
                        implicitHeight: bubbleText.implicitHeight + 20
                        radius: 16
                        color: bubbleDialog.bubbleFill
                        // The small corner at the bottom right.
                        Rectangle { width: 16; height: 16; anchors { right: parent.right; bottom: parent.bottom } radius: 4; color: parent.color }
                        ColumnLayout {
                            id: bubbleText
                            anchors { fill: parent; margins: 10; leftMargin: 14; rightMargin: 14 }
                            spacing: 2
                            readonly property color ink: screen.model.bubbleColor(bubbleDialog.selection, screen.dark).length > 0
                                                         ? "white" : (screen.colors ? screen.colors.onPrimary : "white")
                            Label { text: "Your message"; font.pixelSize: 15; color: bubbleText.ink }
                            RowLayout {
                                Layout.alignment: Qt.AlignRight
                                spacing: 6
                                Label { text: "12:00 PM"; font.pixelSize: 11; color: bubbleText.ink; opacity: 0.72 }
                                Rectangle { width: 8; height: 8; radius: 4; color: screen.model.seenDotColor(bubbleDialog.selection) }
                            }
                        }
                    }
                }
            }
            GridLayout {
                Layout.alignment: Qt.AlignHCenter
                columns: 4
                rowSpacing: 12
                columnSpacing: 12
                Repeater {
                    model: screen.model.bubblePresets
                    delegate: Clickable {
                        id: swatch
                        required property string modelData
                        implicitWidth: 56
                        implicitHeight: 56
                        tapHandled: true
                        accessibleName: screen.model.bubbleLabel(modelData)
                        onTapped: bubbleDialog.selection = modelData
                        Rectangle {
                            anchors.centerIn: parent
                            width: 48; height: 48; radius: 24
                            color: screen.model.bubbleColor(swatch.modelData, screen.dark) || screen.primary
                            border.width: bubbleDialog.selection === swatch.modelData ? 3 : 1
                            border.color: bubbleDialog.selection === swatch.modelData
                                          ? (screen.colors ? screen.colors.onSurface : "black")
                                          : Qt.rgba(screen.muted.r, screen.muted.g, screen.muted.b, 0.45)
                        }
                    }
                }
            }
        }
        footer: DialogButtonBox {
            Button { text: "Cancel"; flat: true; Accessible.name: text; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { objectName: "bubbleApply"; text: "Apply"; flat: true; Accessible.name: text; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
        onAccepted: screen.model.applyBubblePreset(selection)
    }

    ChatMultiSelectSheetView { model: screen.model.chatPicker; colors: screen.colors }

    Dialog {
        id: clearAllDialog
        Material.theme: screen.dark ? Material.Dark : Material.Light
        Material.accent: screen.primary
        objectName: "clearAllDialog"
        property var kept: []
        title: "Clear All Conversations"
        modal: true
        Overlay.modal: ModalVeil {}
        width: Math.min(screen.width - 48, 440)
        x: (screen.width - width) / 2
        y: Math.max(0, (screen.height - height) / 2 - screen.header.height)
        ColumnLayout {
            anchors.fill: parent
            spacing: 4
            ItemDelegate {
                Layout.fillWidth: true
                Accessible.name: "Clear All Messages"
                contentItem: RowLayout {
                    spacing: 12
                    GlyphIcon { glyph: "cleaning_services"; size: 22; tint: screen.primary }
                    ColumnLayout {
                        spacing: 2
                        Label { text: "Clear All Messages"; font.pixelSize: 15 }
                        Label { text: "Delete messages, keep chats"; font.pixelSize: 12; color: screen.muted }
                    }
                }
                onClicked: {
                    clearAllDialog.close()
                    screen.model.pickConfirmWord()
                    wordDialog.deleting = false
                    wordField.text = ""
                    wordDialog.open()
                }
            }
            ItemDelegate {
                Layout.fillWidth: true
                Accessible.name: "Delete All Chats"
                contentItem: RowLayout {
                    spacing: 12
                    GlyphIcon { glyph: "delete_forever"; size: 22; tint: screen.errorColor }
                    ColumnLayout {
                        spacing: 2
                        Label { text: "Delete All Chats"; font.pixelSize: 15; color: screen.errorColor }
                        Label { text: "Delete all chats and messages"; font.pixelSize: 12; color: screen.muted }
                    }
                }
                onClicked: {
                    clearAllDialog.close()
                    screen.model.pickConfirmWord()
                    wordDialog.deleting = true
                    wordField.text = ""
                    wordDialog.open()
                }
            }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Qt.rgba(screen.muted.r, screen.muted.g, screen.muted.b, 0.3) }
            Label { text: "Keep some content? (applies to both)"; font.pixelSize: 13; color: screen.muted; Layout.topMargin: 4 }
            Repeater {
                model: ["text messages", "documents", "photos & videos", "voice messages", "links"]
                delegate: CheckBox {
                    required property string modelData
                    required property int index
                    text: "Keep " + modelData
                    Accessible.name: text
                    checked: clearAllDialog.kept.indexOf(index) >= 0
                    onToggled: {
                        const next = clearAllDialog.kept.filter(i => i !== index)
                        if (checked) next.push(index)
                        clearAllDialog.kept = next
                    }
                }
            }
            ItemDelegate {
                Layout.fillWidth: true
                Accessible.name: "Exclude chats"
                contentItem: ColumnLayout {
                    spacing: 2
                    Label { text: "Exclude chats\u2026"; font.pixelSize: 15 }
                    Label { textFormat: Text.PlainText; text: screen.model.excludedText; font.pixelSize: 12; color: screen.muted }
                }
                onClicked: screen.model.excludeChats()
            }
        }
        footer: DialogButtonBox {
            Button { text: "Cancel"; flat: true; Accessible.name: text; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
        }
    }

    Dialog {
        id: wordDialog
        Material.theme: screen.dark ? Material.Dark : Material.Light
        Material.accent: screen.primary
        objectName: "wordDialog"
        property bool deleting: false
        title: deleting ? "Delete All Chats" : "Clear All Messages"
        modal: true
        Overlay.modal: ModalVeil {}
        width: Math.min(screen.width - 48, 440)
        x: (screen.width - width) / 2
        y: Math.max(0, (screen.height - height) / 2 - screen.header.height)
        onOpened: wordField.forceActiveFocus()
        ColumnLayout {
            anchors.fill: parent
            spacing: 12
            Label {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: (wordDialog.deleting
                       ? "This will permanently delete ALL your chats, messages, and media. Your chat list will be completely empty."
                       : "This will permanently delete all messages and media from all your chats. Your chat list will remain, but all conversations will be empty.")
                      + "\n\nThis action cannot be undone."
            }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                textFormat: Text.StyledText
                text: "<b>Type </b><font color=\"" + screen.errorColor + "\" size=\"5\"><b><i>" + screen.model.confirmWord
                      + "</i></b></font><b> to confirm:</b>"
            }
            TextField {
                id: wordField
                Layout.fillWidth: true
                placeholderText: screen.model.confirmWord
                inputMethodHints: Qt.ImhUppercaseOnly
                Accessible.name: "Confirmation word"
            }
        }
        footer: DialogButtonBox {
            Button { text: "Cancel"; flat: true; Accessible.name: text; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button {
                text: wordDialog.deleting ? "Delete All" : "Clear All"
                Accessible.name: text
                enabled: screen.model.wordConfirmed(wordField.text)
                highlighted: true
                Material.accent: screen.errorColor
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: {
            if (deleting) screen.model.deleteAllChats()
            else screen.model.clearAllMessages(clearAllDialog.kept)
        }
    }

    Dialog {
        id: deleteDialog
        Material.theme: screen.dark ? Material.Dark : Material.Light
        Material.accent: screen.primary
        objectName: "deleteAccountDialog"
        title: "Delete Account"
        modal: true
        Overlay.modal: ModalVeil {}
        width: Math.min(screen.width - 48, 440)
        x: (screen.width - width) / 2
        y: Math.max(0, (screen.height - height) / 2 - screen.header.height)
        onOpened: deleteField.forceActiveFocus()
        ColumnLayout {
            anchors.fill: parent
            spacing: 12
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "This will permanently delete your account and all associated data. This action cannot be undone."
            }
            Label { text: "Type DELETE to confirm:"; font.bold: true }
            TextField {
                id: deleteField
                objectName: "deleteAccountField"
                Layout.fillWidth: true
                placeholderText: "DELETE"
                Accessible.name: "Type DELETE to confirm"
            }
        }
        footer: DialogButtonBox {
            Button { text: "Cancel"; flat: true; Accessible.name: text; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button {
                objectName: "deleteAccountConfirm"
                text: "Delete Account"
                Accessible.name: text
                enabled: screen.model.deleteConfirmed(deleteField.text)
                highlighted: true
                Material.accent: screen.errorColor
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: screen.model.deleteAccount()
    }

    // The blocking progress of a long account operation: nothing closes it but its end.
    Popup {
        id: busy
        Material.theme: screen.dark ? Material.Dark : Material.Light
        Material.accent: screen.primary
        objectName: "busyDialog"
        modal: true
        Overlay.modal: ModalVeil {}
        visible: screen.model.busyText.length > 0
        closePolicy: Popup.NoAutoClose
        x: (screen.width - width) / 2
        y: (screen.height - height) / 2 - screen.header.height
        padding: 24
        RowLayout {
            spacing: 16
            BusyIndicator { running: busy.visible; implicitWidth: 36; implicitHeight: 36 }
            Label { textFormat: Text.PlainText; text: screen.model.busyText; font.pixelSize: 15 }
        }
    }
}
