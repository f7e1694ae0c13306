import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// The sign-in and registration card.
Item {
    id: screen
    required property QtObject model
    property QtObject colors: null
    readonly property bool dark: colors ? colors.dark : false

    Flickable {
        anchors.fill: parent
        contentHeight: Math.max(height, column.implicitHeight + 96)
        clip: true

        Item {
            id: column
            width: Math.min(400, screen.width - 32)
            implicitHeight: card.implicitHeight + 60
            anchors.horizontalCenter: parent.horizontalCenter
            y: Math.max(24, (screen.height - implicitHeight) / 2)

            Rectangle {
                id: card
                y: 60
                width: parent.width
                implicitHeight: form.implicitHeight + 96
                radius: 16
                color: screen.dark ? "#1E1E1E" : "white"
                border.color: screen.dark ? "#333333" : "#E0E0E0"

                ColumnLayout {
                    id: form
                    anchors { left: parent.left; right: parent.right; top: parent.top; margins: 24; topMargin: 72 }
                    spacing: 14

                    RowLayout {
                        Layout.alignment: Qt.AlignHCenter
                        spacing: 8
                        GlyphIcon { glyph: screen.model.registering ? "add" : "next"; size: 24; tint: Material.foreground }
                        Label {
                            textFormat: Text.PlainText
                            text: screen.model.title
                            font.pixelSize: 24
                            font.weight: Font.Bold
                        }
                    }
                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: "Secure messaging for everyone"
                        opacity: 0.7
                    }

                    TextField {
                        id: usernameField
                        objectName: "usernameField"
                        Layout.fillWidth: true
                        placeholderText: "Username"
                        Accessible.name: "Username"
                        text: screen.model.username
                        onTextEdited: { screen.model.username = text; text = Qt.binding(() => screen.model.username) }
                        onAccepted: passwordField.forceActiveFocus()
                    }
                    Label {
                        textFormat: Text.PlainText
                        visible: text.length > 0
                        text: screen.model.usernameError
                        color: "#D32F2F"
                        font.pixelSize: 12
                    }

                    RowLayout {
                        Layout.fillWidth: true
                        TextField {
                            id: passwordField
                            objectName: "passwordField"
                            Layout.fillWidth: true
                            placeholderText: "Password"
                            Accessible.name: "Password"
                            echoMode: screen.model.passwordVisible ? TextInput.Normal : TextInput.Password
                            text: screen.model.password
                            onTextEdited: { screen.model.password = text; text = Qt.binding(() => screen.model.password) }
                            onAccepted: screen.model.registering ? confirmField.forceActiveFocus() : screen.model.submit()
                        }
                        ToolButton {
                            contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: screen.model.passwordVisible ? "eye_off" : "visible"; size: 22; tint: Material.foreground } }
                            Accessible.name: screen.model.passwordVisible ? "Hide password" : "Show password"
                            ToolTip.visible: hovered
                            ToolTip.text: Accessible.name
                            onClicked: screen.model.togglePasswordVisible()
                        }
                    }
                    Label {
                        textFormat: Text.PlainText
                        visible: text.length > 0
                        text: screen.model.passwordError
                        color: "#D32F2F"
                        font.pixelSize: 12
                    }

                    // The strength meter: three bars and a label. Its room is kept while it is
                    // empty, so the fields below stay put as the first character is typed.
                    ColumnLayout {
                        objectName: "strengthMeter"
                        Layout.fillWidth: true
                        visible: screen.model.registering
                        opacity: screen.model.strength > 0 ? 1 : 0
                        readonly property color tone: screen.model.strength === 1 ? "#E53935"
                                                    : screen.model.strength === 2 ? "#FB8C00" : "#43A047"
                        id: meter
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 6
                            Repeater {
                                model: 3
                                Rectangle {
                                    required property int index
                                    Layout.fillWidth: true
                                    height: 4
                                    radius: 2
                                    color: index < screen.model.strength ? meter.tone : "#E0E0E0"
                                    Behavior on color { ColorAnimation { duration: 300; easing.type: Easing.InOutQuad } }
                                }
                            }
                        }
                        Label {
                            textFormat: Text.PlainText
                            text: screen.model.strengthLabel
                            color: meter.tone
                            font.pixelSize: 12
                            font.weight: Font.DemiBold
                        }
                    }

                    RowLayout {
                        Layout.fillWidth: true
                        visible: screen.model.registering
                        TextField {
                            id: confirmField
                            objectName: "confirmField"
                            Layout.fillWidth: true
                            placeholderText: "Confirm Password"
                            Accessible.name: "Confirm Password"
                            echoMode: screen.model.confirmationVisible ? TextInput.Normal : TextInput.Password
                            text: screen.model.confirmation
                            onTextEdited: { screen.model.confirmation = text; text = Qt.binding(() => screen.model.confirmation) }
                            onAccepted: screen.model.submit()
                        }
                        ToolButton {
                            contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: screen.model.confirmationVisible ? "eye_off" : "visible"; size: 22; tint: Material.foreground } }
                            Accessible.name: screen.model.confirmationVisible ? "Hide password" : "Show password"
                            ToolTip.visible: hovered
                            ToolTip.text: Accessible.name
                            onClicked: screen.model.toggleConfirmationVisible()
                        }
                    }
                    Label {
                        textFormat: Text.PlainText
                        visible: text.length > 0 && screen.model.registering
                        text: screen.model.confirmationError
                        color: "#D32F2F"
                        font.pixelSize: 12
                    }

                    Rectangle {
                        Layout.fillWidth: true
                        visible: screen.model.errorText.length > 0
                        implicitHeight: errorRow.implicitHeight + 20
                        radius: 8
                        color: "#FFEBEE"
                        border.color: "#E57373"
                        RowLayout {
                            id: errorRow
                            anchors { fill: parent; margins: 10 }
                            GlyphIcon { glyph: "warning"; size: 18; tint: "#D32F2F" }
                            Label {
                                textFormat: Text.PlainText
                                Layout.fillWidth: true
                                text: screen.model.errorText
                                color: "#B71C1C"
                                wrapMode: Text.Wrap
                            }
                        }
                    }

                    PrimaryButton {
                        Layout.fillWidth: true
                        Layout.preferredHeight: 48
                        colors: screen.colors
                        enabled: !screen.model.loading
                        text: screen.model.loading ? "" : screen.model.submitLabel
                        Accessible.name: screen.model.submitLabel
                        fill: screen.model.registering ? "#1976D2"
                              : (screen.colors ? screen.colors.primary : Material.accentColor)
                        ink: screen.model.registering || !screen.colors ? "white" : screen.colors.onPrimary
                        onClicked: screen.model.submit()
                        BusyIndicator {
                            anchors.centerIn: parent
                            width: 24; height: 24
                            visible: screen.model.loading
                            running: visible
                        }
                    }

                    RowLayout {
                        Layout.alignment: Qt.AlignHCenter
                        spacing: 0
                        Label { textFormat: Text.PlainText; text: screen.model.modeLinkPrefix; opacity: 0.7 }
                        Button {
                            flat: true
                            text: screen.model.modeLinkAction
                            Accessible.name: screen.model.modeLinkAction
                            onClicked: screen.model.switchMode()
                        }
                    }
                }
            }

            VelmLogo {
                anchors.horizontalCenter: parent.horizontalCenter
                size: 120
                dark: screen.dark
            }
        }
    }
}
