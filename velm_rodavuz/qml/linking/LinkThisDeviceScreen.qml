import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// "Link this device": the QR code and the typed code for the other device, the number to
// compare, and the outcome.
Page {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    readonly property color muted: colors ? colors.outline : "#757575"
    readonly property color errorColor: colors ? colors.error : "#D32F2F"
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
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "close"; size: 22; tint: Material.foreground } }
                Accessible.name: "Cancel"
                ToolTip.text: "Cancel"
                ToolTip.visible: hovered
                onClicked: screen.model.cancelAndLeave()
            }
            Label { Layout.fillWidth: true; text: "Link this device"; font.bold: true; font.pixelSize: 20 }
        }
    }

    component Bullet: RowLayout {
        property string glyph: "info"
        property string text: ""
        Layout.fillWidth: true
        spacing: 10
        GlyphIcon { Layout.alignment: Qt.AlignTop; glyph: parent.glyph; size: 20; tint: screen.muted }
        Label { textFormat: Text.PlainText; Layout.fillWidth: true; text: parent.text; wrapMode: Text.Wrap; font.pixelSize: 13 }
    }

    component CancelButton: Button {
        Layout.alignment: Qt.AlignHCenter
        flat: true
        text: "Cancel"
        Accessible.name: "Cancel"
        onClicked: screen.model.cancelAndLeave()
    }

    Flickable {
        anchors.fill: parent
        contentHeight: body.implicitHeight + 48
        clip: true

        ColumnLayout {
            id: body
            width: Math.min(460, parent.width - 32)
            x: (parent.width - width) / 2
            y: 24
            spacing: 14

            RowLayout {
                objectName: "offlineNotice"
                visible: screen.model.offline
                spacing: 8
                GlyphIcon { glyph: "wifi_off"; size: 20; tint: "#F57C00" }
                Label { Layout.fillWidth: true; text: "You're offline. Both devices need internet to link."; color: "#F57C00"; wrapMode: Text.Wrap }
            }

            // Busy: preparing and finishing.
            ColumnLayout {
                visible: screen.model.stage === "preparing" || screen.model.stage === "finishing"
                Layout.fillWidth: true
                spacing: 16
                BusyIndicator { Layout.alignment: Qt.AlignHCenter; running: parent.visible }
                Label {
                    textFormat: Text.PlainText
                    Layout.alignment: Qt.AlignHCenter
                    text: screen.model.stage === "finishing" ? "Setting up this device..." : "Getting your code ready..."
                }
                CancelButton {}
            }

            // The code.
            ColumnLayout {
                objectName: "showingCode"
                visible: screen.model.stage === "showingCode"
                Layout.fillWidth: true
                spacing: 12
                Label { Layout.fillWidth: true; text: "Scan this code with your phone"; font.pixelSize: 22; font.bold: true; wrapMode: Text.Wrap }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: "On the phone that already has velm, open Settings, tap Linked devices, and scan this code."
                }
                Rectangle {
                    Layout.alignment: Qt.AlignHCenter
                    width: 264; height: 264
                    color: "white"
                    radius: 8
                    border.color: "#DDDDDD"
                    Canvas {
                        id: qr
                        objectName: "qrCode"
                        anchors.centerIn: parent
                        width: 240; height: 240
                        visible: screen.model.qrSize > 0
                        property string modules: screen.model.qrModules
                        onModulesChanged: requestPaint()
                        onPaint: {
                            const ctx = getContext("2d");
                            ctx.fillStyle = "white";
                            ctx.fillRect(0, 0, width, height);
                            const n = screen.model.qrSize;
                            if (n <= 0) return;
                            const cell = Math.floor(width / n);
                            const offset = Math.floor((width - cell * n) / 2);
                            ctx.fillStyle = "black";
                            for (let y = 0; y < n; ++y)
                                for (let x = 0; x < n; ++x)
                                    if (modules.charAt(y * n + x) === "1")
                                        ctx.fillRect(offset + x * cell, offset + y * cell, cell, cell);
                        }
                    }
                    Label {
                        anchors.fill: parent
                        anchors.margins: 16
                        visible: screen.model.qrFailed
                        color: "black"
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        text: "This code couldn't be drawn. Use the typed code below instead."
                    }
                }
                Label { Layout.fillWidth: true; text: "Can't scan? Type this code on your phone instead:"; wrapMode: Text.Wrap }
                TextEdit {
                    objectName: "typedCode"
                    Layout.alignment: Qt.AlignHCenter
                    readOnly: true
                    selectByMouse: true
                    text: screen.model.code
                    font.pixelSize: 30
                    font.bold: true
                    font.letterSpacing: 4
                    color: Material.foreground
                }
                RowLayout {
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 6
                    GlyphIcon { glyph: "timer"; size: 18; tint: screen.muted }
                    Label { textFormat: Text.PlainText; objectName: "countdown"; text: "This code stops working in " + screen.model.remaining; color: screen.muted }
                }
                Bullet {
                    glyph: "history"
                    text: "Messages sent from now on will appear on both devices. Chats and messages from before the link stay only on the device that already has them."
                }
                Bullet {
                    glyph: "devices"
                    text: "The new device joins this account and can read and send your messages. Only devices you link this way can do that, and you can remove any of them later from Linked devices."
                }
                Label {
                    Layout.fillWidth: true
                    visible: screen.model.windows
                    wrapMode: Text.Wrap
                    color: screen.muted
                    text: "This computer does not need a camera — your phone does the scanning."
                }
                CancelButton {}
            }

            // The number.
            ColumnLayout {
                objectName: "confirming"
                visible: screen.model.stage === "confirming"
                Layout.fillWidth: true
                spacing: 12
                GlyphIcon { Layout.alignment: Qt.AlignHCenter; glyph: "verified_user"; size: 48; tint: Material.accent }
                Label { Layout.alignment: Qt.AlignHCenter; text: "Check this number"; font.pixelSize: 22; font.bold: true }
                Label { Layout.fillWidth: true; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; text: "Check that the number below is the same on both devices." }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 96
                    radius: 12
                    color: "transparent"
                    border.color: screen.muted
                    TextEdit {
                        objectName: "confirmationNumber"
                        anchors.centerIn: parent
                        visible: screen.model.confirmation.length > 0
                        readOnly: true
                        selectByMouse: true
                        text: screen.model.confirmation
                        font.pixelSize: 40
                        font.bold: true
                        font.letterSpacing: 6
                        color: Material.foreground
                    }
                    RowLayout {
                        anchors.centerIn: parent
                        visible: screen.model.confirmation.length === 0
                        BusyIndicator { implicitWidth: 24; implicitHeight: 24; running: parent.visible }
                        Label { text: "Getting your confirmation number…" }
                    }
                }
                Label {
                    Layout.fillWidth: true
                    visible: screen.model.confirmation.length > 0
                    wrapMode: Text.Wrap
                    text: "It must match the number on your other device. If it does not, stop there — do not confirm."
                }
                RowLayout {
                    visible: screen.model.confirmation.length > 0
                    spacing: 8
                    BusyIndicator { implicitWidth: 20; implicitHeight: 20; running: parent.visible }
                    Label { text: "Waiting for you to confirm on your other device"; color: screen.muted }
                }
                CancelButton {}
            }

            // Linked.
            ColumnLayout {
                objectName: "linked"
                visible: screen.model.stage === "linked"
                Layout.fillWidth: true
                spacing: 12
                GlyphIcon { Layout.alignment: Qt.AlignHCenter; glyph: "check_circle"; size: 64; tint: "#388E3C" }
                Label { Layout.alignment: Qt.AlignHCenter; text: "This device is linked"; font.pixelSize: 22; font.bold: true }
                Label { Layout.fillWidth: true; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; text: "This device is ready. Messages sent from now on will appear here." }
                Bullet { glyph: "history"; text: "Messages sent from now on will appear on both devices. Chats and messages from before the link stay only on the device that already has them." }
                Bullet { glyph: "devices"; text: "Your other devices keep working. Nothing was signed out." }
                Bullet { glyph: "shield"; text: "This device is now part of your account. You can remove it at any time from Linked devices on either device." }
                Bullet {
                    visible: !screen.model.registered
                    glyph: "warning"
                    text: "This device may not appear in your Linked devices list yet — it will be added next time you open velm. If your account already has four devices, remove one there first."
                }
                PrimaryButton {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 44
                    colors: screen.colors
                    text: "Done"
                    Accessible.name: "Done"
                    onClicked: screen.model.done()
                }
            }

            // Outcomes.
            ColumnLayout {
                objectName: "outcome"
                readonly property string stage: screen.model.stage
                visible: stage === "expired" || stage === "failed" || stage === "alreadyLinked" || stage === "unsupported"
                Layout.fillWidth: true
                spacing: 12
                GlyphIcon {
                    Layout.alignment: Qt.AlignHCenter
                    size: 64
                    glyph: ({ expired: "timer_off", failed: "error", alreadyLinked: "check_circle", unsupported: "desktop_access_disabled" })[parent.stage] || ""
                    tint: parent.stage === "failed" ? screen.errorColor : parent.stage === "alreadyLinked" ? "#388E3C" : "#F57C00"
                }
                Label {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: 22
                    font.bold: true
                    wrapMode: Text.Wrap
                    text: ({ expired: "The code expired", failed: "This device wasn't linked",
                             alreadyLinked: "This device is already set up", unsupported: "This device can't be linked" })[parent.stage] || ""
                }
                Label {
                    textFormat: Text.PlainText
                    objectName: "outcomeMessage"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: parent.stage === "expired" ? (screen.model.failureMessage || "The linking code expired before this finished. Start again to get a new one.")
                        : parent.stage === "failed" ? (screen.model.failureMessage || "Linking did not finish and nothing was changed. Please try again.")
                        : parent.stage === "alreadyLinked" ? "This device is already part of your account. There is nothing more to do."
                        : "velm can only link Android phones, iPhones, Macs and Windows PCs."
                }
                Rectangle {
                    Layout.fillWidth: true
                    visible: parent.stage === "failed" && screen.model.failureDetail.length > 0
                    implicitHeight: detail.implicitHeight + 16
                    radius: 6
                    color: Qt.rgba(screen.muted.r, screen.muted.g, screen.muted.b, 0.12)
                    Label { id: detail; textFormat: Text.PlainText; anchors.fill: parent; anchors.margins: 8; text: screen.model.failureDetail; font.pixelSize: 11; wrapMode: Text.Wrap }
                }
                PrimaryButton {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 44
                    colors: screen.colors
                    readonly property bool again: parent.stage === "expired" || parent.stage === "failed"
                    text: again ? "Try again" : parent.stage === "alreadyLinked" ? "Done" : "Close"
                    Accessible.name: text
                    onClicked: again ? screen.model.tryAgain() : screen.model.done()
                }
                CancelButton { visible: parent.stage === "expired" || parent.stage === "failed" }
            }
        }
    }
}
