import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// In place of the composer of a one-to-one chat with someone who is not a friend: where the
// chat request stands and the actions that move it on.
Rectangle {
    id: banner
    objectName: "friendshipBanner"
    required property QtObject model
    property QtObject colors: null
    readonly property color errorColor: colors ? colors.error : "#B3261E"
    implicitHeight: column.implicitHeight + 32
    color: colors ? colors.surfaceContainerHighest : "#E6E0E9"

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12
        Label {
            Layout.fillWidth: true
            textFormat: Text.PlainText
            text: banner.model.text
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        Flow {
            Layout.alignment: Qt.AlignHCenter
            spacing: 8
            PrimaryButton {
                id: cancelButton
                visible: banner.model.relationship === "outgoing"
                enabled: !banner.model.busy
                colors: banner.colors
                fill: banner.errorColor
                ink: banner.colors && banner.colors.dark ? "#601410" : "white"
                text: "Cancel request"
                Accessible.name: text
                contentItem: GlyphLabel {
                    objectName: "cancelRequestContent"
                    glyph: "close"
                    text: cancelButton.text
                    labelFont: cancelButton.font
                    ink: cancelButton.enabled ? cancelButton.Material.foreground : cancelButton.Material.hintTextColor
                }
                onClicked: banner.model.cancel()
            }
            Button {
                visible: banner.model.relationship === "incoming"
                enabled: !banner.model.busy
                flat: true
                text: "Decline"
                Accessible.name: text
                onClicked: banner.model.decline()
            }
            PrimaryButton {
                visible: banner.model.relationship === "incoming"
                enabled: !banner.model.busy
                colors: banner.colors
                text: "Accept"
                Accessible.name: text
                onClicked: banner.model.accept()
            }
            PrimaryButton {
                id: sendButton
                visible: banner.model.relationship === "stranger"
                enabled: !banner.model.busy
                colors: banner.colors
                text: "Send chat request"
                Accessible.name: text
                contentItem: GlyphLabel {
                    objectName: "sendRequestContent"
                    glyph: "person_add"
                    text: sendButton.text
                    labelFont: sendButton.font
                    ink: sendButton.enabled ? sendButton.Material.foreground : sendButton.Material.hintTextColor
                }
                onClicked: banner.model.send()
            }
        }
    }
}
