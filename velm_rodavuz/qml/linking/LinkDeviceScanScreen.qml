import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import "../components"

// "Add a device" on the device that holds the key: the typed code (or a picture of the QR
// code), the number to compare, and the outcome.
Page {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    readonly property color muted: colors ? colors.outline : "#757575"
    readonly property color errorColor: colors ? colors.error : "#D32F2F"
    readonly property color accent: colors ? colors.primary : Material.accentColor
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
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 22; tint: Material.foreground } }
                Accessible.name: "Back"
                onClicked: screen.model.close()
            }
            Label { textFormat: Text.PlainText; Layout.fillWidth: true; text: screen.model.title; font.bold: true; font.pixelSize: 20 }
        }
    }

    component InfoBox: Rectangle {
        property string glyph: "info"
        property color tone: screen.accent
        property string text: ""
        Layout.fillWidth: true
        implicitHeight: infoRow.implicitHeight + 20
        radius: 10
        color: Qt.rgba(tone.r, tone.g, tone.b, 0.08)
        RowLayout {
            id: infoRow
            anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: 10 }
            spacing: 10
            GlyphIcon { Layout.alignment: Qt.AlignTop; glyph: parent.parent.glyph; size: 20; tint: parent.parent.tone }
            Label { textFormat: Text.PlainText; Layout.fillWidth: true; text: parent.parent.text; wrapMode: Text.Wrap; font.pixelSize: 12 }
        }
    }

    component Badge: Rectangle {
        property string glyph: ""
        property color tone: screen.accent
        Layout.alignment: Qt.AlignHCenter
        width: 72; height: 72; radius: 36
        color: Qt.rgba(tone.r, tone.g, tone.b, 0.12)
        GlyphIcon { anchors.centerIn: parent; glyph: parent.glyph; size: 36; tint: parent.tone }
    }

    FileDialog {
        id: picture
        title: "Choose a picture of the code"
        nameFilters: ["Pictures (*.png *.jpg *.jpeg *.bmp)"]
        onAccepted: screen.model.readCodeFromPicture(selectedFile)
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

            // No camera here: every code is typed, or read from a picture.
            ColumnLayout {
                objectName: "scanning"
                visible: screen.model.stage === "scanning"
                Layout.fillWidth: true
                spacing: 12
                Badge { glyph: "keyboard" }
                Label { Layout.fillWidth: true; horizontalAlignment: Text.AlignHCenter; text: "This device can't scan a code"; font.pixelSize: 22; font.bold: true; wrapMode: Text.Wrap }
                Label { Layout.fillWidth: true; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; text: "Type the short code shown under the square code on the device you are adding." }
                PrimaryButton {
                    objectName: "enterCode"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 44
                    colors: screen.colors
                    text: "Enter a code"
                    Accessible.name: "Enter a code"
                    onClicked: screen.model.openTypedCodeSheet()
                }
                Button {
                    Layout.alignment: Qt.AlignHCenter
                    flat: true
                    text: "Read the code from a picture"
                    Accessible.name: "Read the code from a picture"
                    onClicked: picture.open()
                }
            }

            ColumnLayout {
                visible: screen.model.stage === "preparing" || screen.model.stage === "sending" || screen.model.stage === "verifying"
                Layout.fillWidth: true
                spacing: 14
                BusyIndicator { Layout.alignment: Qt.AlignHCenter; running: parent.visible }
                Label {
                    textFormat: Text.PlainText
                    Layout.alignment: Qt.AlignHCenter
                    text: screen.model.stage === "preparing" ? "Finding your other device..."
                        : screen.model.stage === "sending" ? "Sending to the other device..." : "Checking your other device..."
                }
                Label {
                    textFormat: Text.PlainText
                    Layout.alignment: Qt.AlignHCenter
                    font.pixelSize: 12
                    color: screen.muted
                    text: screen.model.stage === "preparing" ? "Keep its code on screen."
                        : screen.model.stage === "sending" ? "Keep both devices on this screen for a moment." : ""
                }
                Button { Layout.alignment: Qt.AlignHCenter; flat: true; text: "Cancel"; Accessible.name: "Cancel"; onClicked: screen.model.close() }
            }

            ColumnLayout {
                objectName: "confirm"
                visible: screen.model.stage === "confirm"
                Layout.fillWidth: true
                spacing: 12
                Label { Layout.fillWidth: true; text: "Is this the same number on both devices?"; font.pixelSize: 22; font.bold: true; wrapMode: Text.Wrap }
                Label { Layout.fillWidth: true; wrapMode: Text.Wrap; text: "Check that the number below is the same on both devices." }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 120
                    radius: 12
                    color: "transparent"
                    border.color: screen.muted
                    ColumnLayout {
                        anchors.centerIn: parent
                        Label {
                            textFormat: Text.PlainText
                            objectName: "confirmationNumber"
                            Layout.alignment: Qt.AlignHCenter
                            text: screen.model.confirmation
                            font.pixelSize: 44
                            font.bold: true
                            font.letterSpacing: 6
                            fontSizeMode: Text.HorizontalFit
                        }
                        Label { Layout.alignment: Qt.AlignHCenter; text: "Codes stop working a few minutes after they appear."; font.pixelSize: 12; color: screen.muted }
                    }
                }
                InfoBox { glyph: "shield"; text: "If the numbers are different, someone else may be trying to join your account. Tap \"They are different\" and nothing will be sent." }
                InfoBox { visible: screen.model.notice.length > 0; glyph: "info"; text: screen.model.notice }
                InfoBox { glyph: "history"; text: "Messages sent from now on will appear on both devices. Chats and messages from before the link stay only on the device that already has them." }
                PrimaryButton {
                    objectName: "theyMatch"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 44
                    colors: screen.colors
                    text: "Yes, they match"
                    Accessible.name: "Yes, they match"
                    onClicked: screen.model.confirmMatch()
                }
                Button {
                    Layout.fillWidth: true
                    text: "They are different"
                    Accessible.name: "They are different"
                    Material.foreground: screen.errorColor
                    onClicked: screen.model.rejectMatch()
                }
            }

            ColumnLayout {
                objectName: "outcome"
                readonly property string stage: screen.model.stage
                visible: stage === "linked" || stage === "sentUnconfirmed" || stage === "failed"
                Layout.fillWidth: true
                spacing: 12
                Badge {
                    glyph: parent.stage === "linked" ? "check" : parent.stage === "sentUnconfirmed" ? "schedule" : "error"
                    tone: parent.stage === "linked" ? "#388E3C" : parent.stage === "failed" ? screen.errorColor : screen.accent
                }
                Label {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: 22
                    font.bold: true
                    wrapMode: Text.Wrap
                    text: parent.stage === "linked" ? "Device added" : parent.stage === "sentUnconfirmed" ? "Sent to your other device" : screen.model.failedTitle
                }
                Label {
                    textFormat: Text.PlainText
                    objectName: "outcomeMessage"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: parent.stage === "linked"
                        ? "The other device is now part of your account.\n\nMessages sent from now on will appear on both devices. Chats and messages from before the link stay only on the device that already has them.\n\nYou can remove it at any time from Linked devices."
                        : parent.stage === "sentUnconfirmed"
                        ? "It hasn't shown up on your account yet, so check its screen — if it says it is ready, everything worked and it will appear in Linked devices shortly.\n\nIf it is still waiting, close this and start again from that device. Nothing on this phone has changed either way."
                        : screen.model.failedMessage
                }
                PrimaryButton {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 44
                    colors: screen.colors
                    readonly property bool failed: parent.stage === "failed"
                    visible: !failed || screen.model.failedLabel.length > 0
                    text: failed ? screen.model.failedLabel : "Done"
                    Accessible.name: text
                    onClicked: failed ? screen.model.failedAction() : screen.model.done()
                }
                Button {
                    Layout.alignment: Qt.AlignHCenter
                    visible: parent.stage === "failed"
                    flat: true
                    text: "Close"
                    Accessible.name: "Close"
                    onClicked: screen.model.close()
                }
            }
        }
    }

    Label {
        textFormat: Text.PlainText
        objectName: "toast"
        anchors { bottom: parent.bottom; horizontalCenter: parent.horizontalCenter; bottomMargin: 16 }
        width: Math.min(parent.width - 32, implicitWidth)
        visible: screen.model.toast.length > 0 && screen.model.stage === "scanning"
        text: screen.model.toast
        wrapMode: Text.Wrap
        padding: 10
        background: Rectangle { radius: 6; color: "#323232" }
        color: "white"
    }

    // The typed-code sheet.
    Popup {
        id: sheet
        objectName: "typedCodeSheet"
        parent: Overlay.overlay
        // The overlay belongs to the window: the sheet takes the page's theme with it.
        Material.theme: screen.Material.theme
        visible: screen.model.sheetOpen
        modal: true
        Overlay.modal: ModalVeil {}
        width: parent ? Math.min(parent.width, 520) : 480
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? parent.height - height : 0
        padding: 24
        onClosed: if (screen.model.sheetOpen) screen.model.closeTypedCodeSheet()
        onOpened: codeField.forceActiveFocus()
        background: Rectangle { radius: 16; color: screen.colors ? screen.colors.surface : "white" }
        contentItem: ColumnLayout {
            spacing: 12
            Label { text: "Enter the code"; font.pixelSize: 20; font.bold: true }
            Label { Layout.fillWidth: true; wrapMode: Text.Wrap; text: "The device you are adding shows a short code under its square code. Type it here." }
            TextField {
                id: codeField
                objectName: "codeField"
                Layout.fillWidth: true
                placeholderText: "ABCD1234"
                horizontalAlignment: TextInput.AlignHCenter
                font.pixelSize: 26
                font.letterSpacing: 4
                maximumLength: 12
                inputMethodHints: Qt.ImhUppercaseOnly | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                text: screen.model.typedCode
                Accessible.name: "Code"
                onTextEdited: {
                    screen.model.setTypedCode(text);
                    if (text !== screen.model.typedCode) text = screen.model.typedCode;
                }
                onAccepted: screen.model.submitTypedCode()
            }
            InfoBox { glyph: "info"; text: "Scanning the code with the camera is safer. Either way, you still have to check that the six numbers match on both devices before anything is sent." }
            PrimaryButton {
                objectName: "continueButton"
                Layout.fillWidth: true
                Layout.preferredHeight: 44
                colors: screen.colors
                enabled: screen.model.typedCodeValid
                text: "Continue"
                Accessible.name: "Continue"
                onClicked: screen.model.submitTypedCode()
            }
            Button { Layout.alignment: Qt.AlignHCenter; flat: true; text: "Cancel"; Accessible.name: "Cancel"; onClicked: screen.model.closeTypedCodeSheet() }
        }
    }
}
