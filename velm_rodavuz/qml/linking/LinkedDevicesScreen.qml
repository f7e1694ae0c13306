import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// "Linked devices": the account's devices, removing one, and adding one.
Page {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    readonly property color muted: colors ? colors.outline : "#757575"
    readonly property color errorColor: colors ? colors.error : "#D32F2F"
    readonly property color card: colors ? colors.surfaceContainer : "#F2F2F2"
    implicitWidth: 480
    implicitHeight: 720

    background: Rectangle { color: screen.colors ? screen.colors.background : "white" }

    header: ToolBar {
        contentHeight: 48
        Material.foreground: screen.colors ? screen.colors.onSurface : "#202020"
        background: Rectangle { color: screen.colors ? screen.colors.surface : "#F6F6F6" }
        RowLayout {
            anchors.fill: parent
            ToolButton {
                visible: screen.pages !== null
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 22; tint: Material.foreground } }
                Accessible.name: "Back"
                onClicked: screen.pages.pop()
            }
            Label { Layout.fillWidth: true; Layout.leftMargin: screen.pages !== null ? 0 : 16; text: "Linked devices"; font.bold: true; font.pixelSize: 20 }
            ToolButton {
                enabled: !screen.model.loading
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "refresh"; size: 22; tint: Material.foreground } }
                Accessible.name: "Refresh"
                ToolTip.text: "Refresh"
                ToolTip.visible: hovered
                onClicked: screen.model.reload()
            }
        }
    }

    BusyIndicator { anchors.centerIn: parent; running: !screen.model.hasList && screen.model.loading; visible: running }

    ColumnLayout {
        objectName: "errorPage"
        anchors.centerIn: parent
        width: Math.min(420, parent.width - 48)
        visible: !screen.model.hasList && !screen.model.loading && screen.model.fatalError.length > 0
        spacing: 10
        GlyphIcon { Layout.alignment: Qt.AlignHCenter; glyph: screen.model.signedOut ? "lock" : "cloud_off"; size: 48; tint: screen.muted }
        Label { textFormat: Text.PlainText; Layout.alignment: Qt.AlignHCenter; font.pixelSize: 20; font.bold: true; text: screen.model.signedOut ? "You are signed out" : "We could not load your devices" }
        Label {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: screen.model.signedOut ? "Sign in again to see which devices are on your account."
                : "This list has to come from the server, and the request did not get through. Nothing has changed on your account."
        }
        Label { textFormat: Text.PlainText; Layout.fillWidth: true; visible: !screen.model.signedOut; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; font.pixelSize: 11; color: screen.muted; text: screen.model.fatalError }
        Button { Layout.alignment: Qt.AlignHCenter; enabled: !screen.model.loading; text: "Try again"; Accessible.name: "Try again"; onClicked: screen.model.reload() }
        Button { Layout.alignment: Qt.AlignHCenter; flat: true; text: "Go back"; Accessible.name: "Go back"; onClicked: if (screen.pages) screen.pages.pop() }
    }

    Flickable {
        id: page
        anchors.fill: parent
        visible: screen.model.hasList
        contentHeight: list.implicitHeight + 32
        clip: true
        onDragEnded: if (contentY < -72) screen.model.reload()

        ColumnLayout {
            id: list
            width: Math.min(560, parent.width - 32)
            x: (parent.width - width) / 2
            y: 16
            spacing: 14

            Rectangle {
                objectName: "staleBanner"
                Layout.fillWidth: true
                visible: screen.model.stale
                implicitHeight: staleText.implicitHeight + 20
                radius: 8
                color: "#FFF3E0"
                Label { id: staleText; anchors.fill: parent; anchors.margins: 10; wrapMode: Text.Wrap; color: "#E65100"
                        text: "We could not refresh just now, so this list may be out of date. Pull down to try again." }
            }

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: intro.implicitHeight + 28
                radius: 12
                color: screen.card
                ColumnLayout {
                    id: intro
                    anchors { left: parent.left; right: parent.right; top: parent.top; margins: 14 }
                    spacing: 8
                    Label { Layout.fillWidth: true; wrapMode: Text.Wrap; font.bold: true; text: "These are the devices signed in to your account. Each one can read and send your messages." }
                    Label { Layout.fillWidth: true; wrapMode: Text.Wrap; font.pixelSize: 13; text: "• A device you add starts from the moment you add it. Messages you sent or received before then stay on the device that already has them — they do not appear on the new one." }
                    Label { Layout.fillWidth: true; wrapMode: Text.Wrap; font.pixelSize: 13; text: "• You can be signed in on up to 4 devices at once." }
                }
            }

            PrimaryButton {
                objectName: "linkDevice"
                Layout.fillWidth: true
                Layout.preferredHeight: 44
                colors: screen.colors
                enabled: !screen.model.atLimit && !screen.model.openingLinker
                text: "Link a device"
                Accessible.name: "Link a device"
                onClicked: screen.model.linkDevice()
            }
            Label {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                font.pixelSize: 13
                color: screen.model.atLimit ? screen.errorColor : screen.muted
                text: screen.model.atLimit ? "You have reached the limit of 4 devices. Remove one below before you add another."
                    : "Open velm on the other device. It shows a short code — type it here, then check that the same six numbers appear on both screens."
            }

            Label { text: "ON YOUR ACCOUNT"; font.pixelSize: 12; font.bold: true; color: screen.muted }

            ColumnLayout {
                Layout.fillWidth: true
                visible: screen.model.rows.length === 0
                Label { font.bold: true; text: "No devices are registered yet" }
                Label { Layout.fillWidth: true; wrapMode: Text.Wrap; color: screen.muted
                        text: "Your devices register themselves the next time the app starts. If this list is still empty after restarting velm, check your connection and pull down to refresh." }
            }

            Rectangle {
                Layout.fillWidth: true
                visible: screen.model.rows.length > 0
                implicitHeight: rows.implicitHeight
                radius: 12
                color: screen.card
                ColumnLayout {
                    id: rows
                    width: parent.width
                    spacing: 0
                    Repeater {
                        model: screen.model.rows
                        ColumnLayout {
                            id: row
                            objectName: "device_" + modelData.id
                            required property var modelData
                            required property int index
                            Layout.fillWidth: true
                            spacing: 0
                            Rectangle { visible: row.index > 0; Layout.fillWidth: true; implicitHeight: 1; color: Qt.rgba(screen.muted.r, screen.muted.g, screen.muted.b, 0.25) }
                            RowLayout {
                                Layout.fillWidth: true
                                Layout.margins: 12
                                spacing: 12
                                GlyphIcon {
                                    size: 28
                                    tint: screen.muted
                                    glyph: ({ android: "android", ios: "smartphone", windows: "desktop_windows" })[row.modelData.platform] || "devices"
                                }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 2
                                    RowLayout {
                                        Layout.fillWidth: true
                                        Label { textFormat: Text.PlainText; Layout.fillWidth: true; text: row.modelData.name; font.pixelSize: 15; font.bold: true; elide: Text.ElideRight; maximumLineCount: 1 }
                                        Label {
                                            visible: row.modelData.thisDevice
                                            text: "This device"
                                            font.pixelSize: 11
                                            padding: 4
                                            color: "white"
                                            background: Rectangle { radius: 4; color: screen.colors ? screen.colors.primary : "#1976D2" }
                                        }
                                    }
                                    Label { textFormat: Text.PlainText; text: row.modelData.seen; font.pixelSize: 12; color: screen.muted }
                                    Label { textFormat: Text.PlainText; text: row.modelData.linked; font.pixelSize: 12; color: screen.muted }
                                    Label { textFormat: Text.PlainText; visible: row.modelData.code.length > 0; text: row.modelData.code; font.pixelSize: 12; color: screen.muted }
                                }
                                BusyIndicator { visible: row.modelData.removing; running: visible; implicitWidth: 22; implicitHeight: 22 }
                                Button {
                                    objectName: "remove_" + row.modelData.id
                                    visible: !row.modelData.thisDevice && !row.modelData.removing
                                    text: "Remove"
                                    Accessible.name: "Remove " + row.modelData.name
                                    onClicked: screen.model.remove(row.modelData.id)
                                }
                            }
                        }
                    }
                }
            }

            Label {
                Layout.fillWidth: true
                visible: screen.model.thisDeviceMissing
                wrapMode: Text.Wrap
                color: screen.muted
                text: "The device you are using is not in this list yet. It adds itself the next time velm starts."
            }
            Label { Layout.fillWidth: true; wrapMode: Text.Wrap; font.pixelSize: 12; color: screen.muted
                    text: "Removing a device signs it out straight away: it stops being part of your account and can no longer read or send anything." }
            Label { Layout.fillWidth: true; wrapMode: Text.Wrap; font.pixelSize: 12; color: screen.muted
                    text: "To remove the device you are using now, remove it from one of your other devices, or sign out from Settings." }
        }
    }
}
