import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The sheet about one person or group: the picture (which opens the profile), the shown
// name, the quick actions and, for a person, the list actions under a divider.
Popup {
    id: sheet
    objectName: "avatarActionsSheet"
    required property QtObject model
    property QtObject colors: null
    readonly property color fill: colors ? colors.surface : "#FFFFFF"
    readonly property color fg: colors ? colors.onSurface : "#1C1B1F"
    readonly property color primary: colors ? colors.primary : "#6750A4"
    readonly property color muted: colors ? colors.outline : "#79747E"

    parent: Overlay.overlay
    modal: true
    Overlay.modal: ModalVeil {}
    focus: true
    // The model says when it is open; a tap outside or Escape dismisses it there.
    Connections {
        target: sheet.model
        function onChanged() {
            if (sheet.model.open && !sheet.visible) sheet.open()
            else if (!sheet.model.open && sheet.visible) sheet.close()
        }
    }
    width: parent ? Math.min(560, parent.width) : 480
    height: content.implicitHeight + 12
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    // A sheet fades in and out where it stands: it keeps its size while the user drags it.
    enter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 150 } }
    exit: Transition { NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 150 } }
    onClosed: if (model.open) model.dismiss()
    // Made while its model is open (a first open through a loader): it opens at once.
    Component.onCompleted: if (sheet.model.open) sheet.open()

    background: Rectangle {
        color: sheet.fill
        radius: 16
        Rectangle { anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom; height: 16; color: sheet.fill }
    }

    ColumnLayout {
        id: content
        width: parent.width
        spacing: 0
        Rectangle { Layout.alignment: Qt.AlignHCenter; Layout.topMargin: 10; width: 40; height: 4; radius: 2; color: sheet.muted }
        GroupAvatar {
            objectName: "avatarActionsGroupPicture"
            visible: sheet.model.groupAvatar !== null
            Clickable { anchors.fill: parent; tapHandled: true; accessibleName: "Profile"; onTapped: sheet.model.openProfile() }
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 16
            avatarState: sheet.model.groupAvatar
            radiusPx: 44
            colors: sheet.colors
        }
        UserAvatar {
            objectName: "avatarActionsPicture"
            visible: sheet.model.groupAvatar === null
            Clickable { anchors.fill: parent; tapHandled: true; accessibleName: "Profile"; onTapped: sheet.model.openProfile() }
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 16
            avatarState: sheet.model.avatar
            radiusPx: 44
            initials: sheet.model.initials
            background: sheet.primary
            foreground: sheet.colors ? sheet.colors.onPrimary : "white"
        }
        Label {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 12
            text: sheet.model.displayName
            font.pixelSize: 22
            font.weight: Font.DemiBold
            color: sheet.fg
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        // The quick actions, spread evenly: each centred in an equal share of the row.
        RowLayout {
            objectName: "avatarActionsQuickRow"
            Layout.fillWidth: true
            Layout.topMargin: 20
            Layout.bottomMargin: 12
            spacing: 0
            Repeater {
                model: sheet.model.quickActions
                delegate: Item {
                    id: quick
                    required property var modelData
                    readonly property color tint: quick.modelData.color === "" ? sheet.primary
                                                  : quick.modelData.color === "outline" ? sheet.muted : quick.modelData.color
                    objectName: "avatarActions_" + quick.modelData.key
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    implicitHeight: action.implicitHeight
                    Column {
                        id: action
                        anchors.horizontalCenter: parent.horizontalCenter
                        spacing: 8
                        Rectangle {
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: 54
                            height: 54
                            radius: 27
                            color: Qt.rgba(quick.tint.r, quick.tint.g, quick.tint.b, 0.15)
                            GlyphIcon { anchors.centerIn: parent; glyph: quick.modelData.glyph; size: 26; tint: quick.tint }
                        }
                        Label {
                            textFormat: Text.PlainText
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: quick.modelData.label
                            font.pixelSize: 12
                            font.weight: Font.Medium
                            color: quick.tint
                        }
                    }
                    Clickable {
                        x: action.x - 8
                        width: action.width + 16
                        height: parent.height
                        tapHandled: true
                        accessibleName: quick.modelData.label
                        onTapped: sheet.model.trigger(quick.modelData.key)
                    }
                }
            }
        }
        Rectangle {
            visible: sheet.model.listActions.length > 0
            Layout.fillWidth: true
            Layout.topMargin: 4
            height: 1
            color: Qt.alpha(sheet.muted, 0.3)
        }
        Repeater {
            model: sheet.model.listActions
            delegate: SheetEntry {
                required property var modelData
                objectName: "avatarActions_" + modelData.key
                Layout.fillWidth: true
                glyph: modelData.glyph
                title: modelData.label
                tint: sheet.fg
                onClicked: sheet.model.trigger(modelData.key)
            }
        }
        Item { visible: sheet.model.listActions.length > 0; Layout.preferredHeight: 12 }
    }
}
