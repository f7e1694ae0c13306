import QtQuick
import QtQuick.Controls.Material
import "../components"

// The dialog the dialog service has open; its buttons answer it.
ThemedDialog {
    id: dialog
    objectName: "dialogView"
    required property QtObject dialogs

    readonly property bool trackers: dialogs.kind === "link_trackers"
    readonly property bool cleaned: dialogs.kind === "cleaned_for_privacy"
    // A quality chosen from its rows; work under way; a contact card to confirm.
    readonly property bool quality: dialogs.kind === "video_quality"
    readonly property bool progress: dialogs.kind === "progress"
    readonly property bool contact: dialogs.kind === "contact_send"
    // Blocking and reporting keep their choices in the dialog's content object.
    readonly property bool blockUser: dialogs.kind === "block_user" && dialogs.content !== null
    readonly property bool blockScope: dialogs.kind === "block_scope" && dialogs.content !== null
    readonly property bool report: dialogs.kind === "report" && dialogs.content !== null
    readonly property bool reportDone: dialogs.kind === "report_submitted"
    readonly property bool about: dialogs.kind === "about"
    readonly property bool trackingInfo: dialogs.kind === "link_tracking_info" && dialogs.content !== null
    readonly property bool ownContent: trackers || cleaned || quality || progress || contact || report || reportDone || about || trackingInfo
    modal: true
    // A pick's progress waits on the file dialog drawn in this window: that dialog stays on
    // top and takes the input, as a picker of its own would.
    z: progress && dialogs.content !== null ? -1 : 0
    width: 400
    visible: dialogs.currentHandle !== 0
    title: trackers || cleaned || progress || contact || reportDone || trackingInfo ? "" : dialogs.title
    closePolicy: dialogs.dismissible ? Popup.CloseOnEscape | Popup.CloseOnPressOutside : Popup.NoAutoClose
    onRejected: dialogs.dismiss(dialogs.currentHandle)

    Column {
        width: dialog.availableWidth
        Label {
            textFormat: Text.PlainText
            visible: !dialog.ownContent && text !== ""
            width: parent.width
            text: dialog.dialogs.message
            wrapMode: Text.Wrap
        }
        // The link a tap would open, selectable, in its own box under the question.
        Loader {
            active: dialog.dialogs.kind === "open_link"
            width: parent.width
            height: item ? item.implicitHeight : 0
            sourceComponent: Item {
                implicitHeight: linkBox.height + 12
                Rectangle {
                    id: linkBox
                    objectName: "openLinkBox"
                    y: 12
                    width: parent.width
                    height: linkText.implicitHeight + 16
                    radius: 4
                    color: dialog.colors ? dialog.colors.surfaceContainerHighest : Material.background
                    TextEdit {
                        id: linkText
                        objectName: "openLinkText"
                        x: 8
                        y: 8
                        width: parent.width - 16
                        textFormat: TextEdit.PlainText
                        text: dialog.dialogs.detail
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.WrapAnywhere
                        font.pixelSize: 12
                        color: dialog.colors ? dialog.colors.primary : Material.accent
                    }
                }
            }
        }
        Loader {
            active: dialog.blockUser
            width: parent.width
            // An unloaded body leaves no height behind for the next dialog.
            height: item ? item.implicitHeight : 0
            sourceComponent: BlockUserDialogContent {
                width: dialog.availableWidth
                topPadding: 12
                choices: dialog.dialogs.content
                colors: dialog.colors
            }
        }
        Loader {
            active: dialog.blockScope
            width: parent.width
            // An unloaded body leaves no height behind for the next dialog.
            height: item ? item.implicitHeight : 0
            sourceComponent: BlockScopeSelector { width: dialog.availableWidth; topPadding: 16; choice: dialog.dialogs.content }
        }
        Loader {
            active: dialog.report
            width: parent.width
            // An unloaded body leaves no height behind for the next dialog.
            height: item ? item.implicitHeight : 0
            sourceComponent: ReportDialogContent { width: dialog.availableWidth; report: dialog.dialogs.content; colors: dialog.colors }
        }
        // The link-tracking information: the shield and title, then its boxes, scrolling.
        Loader {
            active: dialog.trackingInfo
            width: parent.width
            height: item ? item.implicitHeight : 0
            sourceComponent: Column {
                id: trackingColumn
                objectName: "linkTrackingInfo"
                width: dialog.availableWidth
                spacing: 12
                readonly property color primary: dialog.colors ? dialog.colors.primary : Material.accent
                readonly property color errorColor: dialog.colors ? dialog.colors.error : "#B3261E"
                readonly property color outline: dialog.colors ? dialog.colors.outline : "#79747E"
                readonly property color highest: dialog.colors ? dialog.colors.surfaceContainerHighest : "#E6E0E9"
                Row {
                    spacing: 12
                    GlyphIcon { objectName: "linkTrackingShield"; anchors.verticalCenter: parent.verticalCenter; glyph: "shield"; size: 40; tint: trackingColumn.primary }
                    Label {
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        text: dialog.dialogs.title
                        font.pixelSize: 20
                        font.bold: true
                        color: trackingColumn.primary
                    }
                }
                Flickable {
                    id: infoScroll
                    width: parent.width
                    height: Math.min(infoBoxes.implicitHeight, Math.max(160, (dialog.parent ? dialog.parent.height : 640) - 260))
                    contentHeight: infoBoxes.implicitHeight
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    readonly property bool scrolls: contentHeight > height
                    ScrollBar.vertical: ScrollBar { policy: infoScroll.scrolls ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded }
                    Column {
                        id: infoBoxes
                        // Clear of the scroll bar.
                        width: infoScroll.width - (infoScroll.scrolls ? 14 : 0)
                        spacing: 16
                        Repeater {
                            model: dialog.dialogs.content ? dialog.dialogs.content.sections : []
                            Rectangle {
                                id: infoBox
                                required property var modelData
                                readonly property var info: trackingColumn
                                readonly property color accent: modelData.accent === "error" ? info.errorColor : info.primary
                                objectName: "linkTrackingBox"
                                width: infoBoxes.width
                                height: boxColumn.implicitHeight + 24
                                radius: 8
                                color: modelData.shade === "accent" ? Qt.rgba(accent.r, accent.g, accent.b, 0.08)
                                                                    : Qt.rgba(info.highest.r, info.highest.g, info.highest.b, 0.5)
                                border.width: 1
                                border.color: Qt.rgba(accent.r, accent.g, accent.b, 0.3)
                                Column {
                                    id: boxColumn
                                    x: 12
                                    y: 12
                                    width: parent.width - 24
                                    spacing: 8
                                    Label {
                                        textFormat: Text.PlainText
                                        width: parent.width
                                        text: infoBox.modelData.title
                                        font.bold: true
                                        color: infoBox.accent
                                        wrapMode: Text.Wrap
                                    }
                                    Label {
                                        textFormat: Text.PlainText
                                        visible: (infoBox.modelData.body ?? "") !== ""
                                        width: parent.width
                                        text: infoBox.modelData.body ?? ""
                                        wrapMode: Text.Wrap
                                    }
                                    Repeater {
                                        model: infoBox.modelData.groups ?? []
                                        Column {
                                            required property var modelData
                                            width: boxColumn.width
                                            spacing: 2
                                            Label { textFormat: Text.PlainText; width: parent.width; text: parent.modelData.name; font.pixelSize: 13; font.weight: Font.Medium; color: infoBox.info.primary; wrapMode: Text.Wrap }
                                            Label { textFormat: Text.PlainText; width: parent.width; text: parent.modelData.params; font.pixelSize: 12; color: infoBox.info.outline; wrapMode: Text.Wrap }
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
        Loader {
            active: dialog.about
            width: parent.width
            // An unloaded body leaves no height behind for the next dialog.
            height: item ? item.implicitHeight : 0
            sourceComponent: Column {
                objectName: "aboutContent"
                width: dialog.availableWidth
                spacing: 8
                Label { textFormat: Text.PlainText; text: "velm"; font.pixelSize: 20; font.bold: true }
                // The tagline, the version line (grey) and the contact lines.
                Repeater {
                    model: dialog.dialogs.message.split("\n\n")
                    Label {
                        required property string modelData
                        required property int index
                        width: parent.width
                        textFormat: Text.PlainText
                        text: modelData
                        wrapMode: Text.Wrap
                        color: index === 1 ? "#9E9E9E" : Material.foreground
                    }
                }
            }
        }
        Loader {
            active: dialog.reportDone
            width: parent.width
            // An unloaded body leaves no height behind for the next dialog.
            height: item ? item.implicitHeight : 0
            sourceComponent: Column {
                width: dialog.availableWidth
                spacing: 12
                GlyphIcon { anchors.horizontalCenter: parent.horizontalCenter; glyph: "check_circle"; size: 48; tint: "#2E7D32" }
                Label {
                    anchors.horizontalCenter: parent.horizontalCenter
                    textFormat: Text.PlainText
                    text: dialog.dialogs.title
                    font.pixelSize: 20
                }
                Label { width: parent.width; textFormat: Text.PlainText; text: dialog.dialogs.message; wrapMode: Text.Wrap }
            }
        }
        Loader {
            active: dialog.trackers
            width: parent.width
            sourceComponent: LinkTrackerDialogContent { dialogs: dialog.dialogs; width: dialog.availableWidth }
        }
        Loader {
            active: dialog.cleaned
            width: parent.width
            sourceComponent: CleanedForPrivacyDialogContent { dialogs: dialog.dialogs; width: dialog.availableWidth }
        }
        Loader {
            active: dialog.quality
            width: parent.width
            sourceComponent: Column {
                width: dialog.availableWidth
                Repeater {
                    model: [["Low", "compress"], ["Medium", "tune"], ["High", "high_quality"]]
                    delegate: ItemDelegate {
                        id: choice
                        required property var modelData
                        width: parent.width
                        text: choice.modelData[0]
                        leftPadding: 52
                        Accessible.name: choice.modelData[0]
                        GlyphIcon {
                            anchors.left: parent.left
                            anchors.leftMargin: 16
                            anchors.verticalCenter: parent.verticalCenter
                            glyph: choice.modelData[1]
                            size: 22
                            tint: choice.Material.foreground
                        }
                        onClicked: dialog.dialogs.answer(dialog.dialogs.currentHandle, choice.modelData[0])
                    }
                }
            }
        }
        Loader {
            active: dialog.progress
            width: parent.width
            sourceComponent: Row {
                spacing: 20
                BusyIndicator { running: true; anchors.verticalCenter: parent.verticalCenter }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4
                    Label { textFormat: Text.PlainText; text: dialog.dialogs.message; font.pixelSize: 16 }
                    Label { textFormat: Text.PlainText; text: dialog.dialogs.detail; font.pixelSize: 12; color: "grey" }
                }
            }
        }
        Loader {
            active: dialog.contact
            width: parent.width
            sourceComponent: Column {
                width: dialog.availableWidth
                spacing: 8
                Label { text: "Send contact?"; font.pixelSize: 18; font.weight: Font.Bold }
                Rectangle {
                    width: parent.width
                    height: card.implicitHeight + 24
                    radius: 12
                    color: Qt.rgba(0.5, 0.5, 0.5, 0.15)
                    Row {
                        id: card
                        x: 12
                        y: 12
                        spacing: 12
                        GlyphIcon { glyph: "person"; size: 36; tint: Material.accent }
                        Column {
                            spacing: 2
                            Label { textFormat: Text.PlainText; text: dialog.dialogs.title; font.pixelSize: 16; font.weight: Font.DemiBold }
                            Label { textFormat: Text.PlainText; text: dialog.dialogs.message; opacity: 0.8 }
                        }
                    }
                }
            }
        }
    }

    // Work under way has no buttons unless it can be stopped: no empty bar under it.
    footer: DialogButtonBox {
        visible: !dialog.progress || dialog.dialogs.actions.length > 0
        Repeater {
            model: dialog.trackers ? dialog.dialogs.actions.slice(0, 1) : dialog.quality ? [] : dialog.dialogs.actions
            Button {
                required property string modelData
                // A lone "&" would mark a shortcut letter: "Decline & Block" shows as written.
                text: modelData.replace(/&/g, "&&")
                flat: true
                enabled: !(dialog.report && modelData === dialog.dialogs.destructiveAction && !dialog.dialogs.content.canSend)
                Material.foreground: modelData === dialog.dialogs.destructiveAction && dialog.colors
                                     ? dialog.colors.error : dialog.Material.foreground
                Accessible.name: modelData
                DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
                onClicked: dialog.dialogs.answer(dialog.dialogs.currentHandle, modelData)
            }
        }
    }
}
