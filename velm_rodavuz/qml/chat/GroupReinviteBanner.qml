import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// In place of the composer of a group the user left while an invitation back is pending.
Rectangle {
    id: banner
    objectName: "groupReinviteBanner"
    required property QtObject model
    property QtObject colors: null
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
            Button {
                enabled: !banner.model.busy
                flat: true
                text: "Decline"
                Accessible.name: text
                onClicked: banner.model.decline()
            }
            PrimaryButton {
                enabled: !banner.model.busy
                colors: banner.colors
                text: "Join"
                Accessible.name: text
                onClicked: banner.model.accept()
            }
        }
    }
}
