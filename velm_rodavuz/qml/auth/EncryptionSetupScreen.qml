import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// The encryption set-up of this device: headline, status card, features and the controls
// of the state.
Rectangle {
    id: screen
    required property QtObject model
    property QtObject colors: null
    readonly property bool dark: colors ? colors.dark : false
    readonly property var accents: ({ blue: "#1976D2", orange: "#F57C00", green: "#388E3C", red: "#D32F2F" })
    readonly property color accent: accents[model.accent] || "#1976D2"
    readonly property var icons: ({ idle: "shield", success: "check", failed: "error", blocked: "lock",
                                    linkRequired: "qr" })
    readonly property var featureIcons: ({ lock: "lock", "eye-off": "eye_off", hub: "hub", check: "check",
                                           refresh: "refresh", warning: "warning", devices: "devices", history: "history" })
    color: colors ? colors.background : "white"

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16

        RowLayout {
            spacing: 10
            VelmLogo { size: 32; dark: screen.dark }
            Label { text: "velm"; font.pixelSize: 22; font.weight: Font.Bold }
        }

        Flickable {
            objectName: "setupContent"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: content.implicitHeight
            clip: true

            ColumnLayout {
                id: content
                // A wide window lays the features side by side, so all of them show above
                // the buttons at 1280 by 720.
                readonly property bool wide: screen.width >= 960
                width: Math.min(wide ? 880 : 560, parent.width)
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 16
                opacity: 0
                scale: 0.8
                Component.onCompleted: { opacity = 1; scale = 1 }
                Behavior on opacity { NumberAnimation { duration: 800; easing.type: Easing.OutCubic } }
                Behavior on scale { NumberAnimation { duration: 600; easing.type: Easing.OutElastic } }

                Label {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: screen.model.headline
                    font.pixelSize: 26
                    font.weight: Font.Bold
                    wrapMode: Text.Wrap
                }
                Label {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: screen.model.description
                    wrapMode: Text.Wrap
                    opacity: 0.8
                }

                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: card.implicitHeight + 40
                    radius: 16
                    color: "transparent"
                    border.color: Qt.rgba(screen.accent.r, screen.accent.g, screen.accent.b, 0.3)

                    ColumnLayout {
                        id: card
                        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 20 }
                        spacing: 10

                        Rectangle {
                            Layout.alignment: Qt.AlignHCenter
                            width: 80; height: 80; radius: 40
                            color: Qt.rgba(screen.accent.r, screen.accent.g, screen.accent.b, 0.1)
                            GlyphIcon {
                                anchors.centerIn: parent
                                visible: screen.model.state !== "generating"
                                glyph: screen.icons[screen.model.state] || ""
                                tint: screen.accent
                                size: 40
                            }
                            BusyIndicator {
                                anchors.centerIn: parent
                                visible: screen.model.state === "generating"
                                running: visible
                                Material.accent: screen.accent
                            }
                        }
                        Label {
                            textFormat: Text.PlainText
                            Layout.alignment: Qt.AlignHCenter
                            text: screen.model.statusTitle
                            color: screen.accent
                            font.pixelSize: 18
                            font.weight: Font.DemiBold
                        }
                        Label {
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignHCenter
                            text: screen.model.statusText
                            wrapMode: Text.Wrap
                        }
                        ProgressBar {
                            id: progress
                            Layout.fillWidth: true
                            visible: screen.model.state === "generating"
                            Material.accent: screen.accent
                            NumberAnimation on value {
                                running: progress.visible
                                from: 0; to: 1; duration: 1500; easing.type: Easing.InOutQuad
                            }
                        }
                        Rectangle {
                            Layout.fillWidth: true
                            visible: screen.model.state === "failed" && screen.model.errorText.length > 0
                            implicitHeight: errorLabel.implicitHeight + 20
                            radius: 8
                            color: "#FFEBEE"
                            border.color: "#E57373"
                            Label {
                                id: errorLabel
                                textFormat: Text.PlainText
                                anchors { fill: parent; margins: 10 }
                                leftPadding: 24
                                text: screen.model.errorText
                                color: "#B71C1C"
                                wrapMode: Text.Wrap
                            }
                            GlyphIcon {
                                x: 10
                                y: 10
                                glyph: "warning"
                                size: 18
                                tint: "#B71C1C"
                            }
                        }
                    }
                }

                GridLayout {
                    Layout.fillWidth: true
                    columns: content.wide ? 3 : 1
                    columnSpacing: 16
                    rowSpacing: 16
                    Repeater {
                    model: screen.model.features
                    RowLayout {
                        objectName: "featureRow"
                        required property var modelData
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        Layout.alignment: Qt.AlignTop
                        spacing: 12
                        Rectangle {
                            width: 40; height: 40; radius: 10
                            color: Qt.rgba(screen.accent.r, screen.accent.g, screen.accent.b, 0.1)
                            GlyphIcon {
                                anchors.centerIn: parent
                                glyph: screen.featureIcons[modelData.icon] || ""
                                tint: screen.accent
                                size: 22
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label { textFormat: Text.PlainText; Layout.fillWidth: true; text: modelData.title; font.weight: Font.DemiBold; wrapMode: Text.Wrap }
                            Label { textFormat: Text.PlainText; Layout.fillWidth: true; text: modelData.text; opacity: 0.7; wrapMode: Text.Wrap }
                        }
                    }
                    }
                }
            }
        }

        PrimaryButton {
            objectName: "primaryButton"
            Layout.fillWidth: true
            Layout.maximumWidth: 560
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredHeight: 48
            colors: screen.colors
            enabled: screen.model.primaryEnabled
            text: screen.model.state === "generating" ? "" : screen.model.primaryLabel
            Accessible.name: screen.model.primaryLabel
            readonly property bool warning: screen.model.state === "failed" || (screen.model.state === "blocked"
                                            && screen.model.primaryLabel === "Check Again")
            fill: warning ? "#F57C00" : (screen.colors ? screen.colors.primary : Material.accentColor)
            ink: warning || !screen.colors ? "white" : screen.colors.onPrimary
            onClicked: screen.model.primaryAction()
            BusyIndicator {
                anchors.centerIn: parent
                width: 24; height: 24
                visible: screen.model.state === "generating"
                running: visible
            }
        }
        Button {
            Layout.alignment: Qt.AlignHCenter
            visible: screen.model.showUseAnyway
            enabled: !screen.model.signingOut
            flat: true
            text: "Use this device anyway"
            Accessible.name: "Use this device anyway"
            Material.foreground: "#D32F2F"
            onClicked: screen.model.useThisDeviceAnyway()
        }
        Button {
            Layout.alignment: Qt.AlignHCenter
            visible: screen.model.showSignOutRow
            enabled: !screen.model.signingOut
            flat: true
            text: screen.model.signingOut ? "" : "Sign out"
            Accessible.name: "Sign out"
            onClicked: screen.model.signOut()
            BusyIndicator {
                anchors.centerIn: parent
                width: 20; height: 20
                visible: screen.model.signingOut
                running: visible
            }
        }
    }
}
