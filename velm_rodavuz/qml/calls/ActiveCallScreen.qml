import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// The page of a call: the other party, the status line and the round controls, on a dark page.
Rectangle {
    id: screen
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    color: "#101418"
    implicitWidth: 400
    implicitHeight: 640

    component ControlButton: ColumnLayout {
        id: control
        property string glyph: "call"
        property string label: ""
        property bool active: false
        property color disc: active ? "white" : Qt.rgba(1, 1, 1, 0.12)
        property color tint: active ? "black" : "white"
        signal tapped()
        spacing: 8
        RoundButton {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 68
            implicitHeight: 68
            Accessible.name: control.label
            background: Rectangle { radius: width / 2; color: control.disc }
            contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: control.glyph; size: 30; tint: control.tint } }
            onClicked: control.tapped()
        }
        Label {
            textFormat: Text.PlainText
            Layout.alignment: Qt.AlignHCenter
            text: control.label
            color: "white"
            font.pixelSize: 13
        }
    }

    ToolButton {
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.margins: 12
        contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "down"; size: 28; tint: "white" } }
        Accessible.name: "Minimize"
        onClicked: screen.model.minimize()
    }

    ColumnLayout {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: parent.height * 0.16
        width: Math.min(parent.width - 48, 420)
        spacing: 16
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 144; height: 144; radius: 72
            color: screen.colors ? screen.colors.primary : "#3F51B5"
            Label {
                textFormat: Text.PlainText
                anchors.centerIn: parent
                text: screen.model.peerName.length > 0 ? screen.model.peerName.charAt(0).toUpperCase() : ""
                color: "white"
                font.pixelSize: 56
            }
        }
        Label {
            objectName: "callPeerName"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            textFormat: Text.PlainText
            text: screen.model.peerName
            color: "white"
            font.pixelSize: 28
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Label {
            textFormat: Text.PlainText
            objectName: "callStatusLine"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: screen.model.statusLine
            color: Qt.rgba(1, 1, 1, 0.75)
            font.pixelSize: 17
        }
    }

    RowLayout {
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 56
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width - 48, 420)
        visible: screen.model.controls !== "none"

        ControlButton {
            Layout.fillWidth: true
            visible: screen.model.controls === "incoming"
            glyph: "call_end"; label: "Decline"; disc: "#D32F2F"; tint: "white"
            onTapped: screen.model.decline()
        }
        ControlButton {
            Layout.fillWidth: true
            visible: screen.model.controls === "incoming"
            glyph: "call"; label: "Accept"; disc: "#388E3C"; tint: "white"
            onTapped: screen.model.accept()
        }
        ControlButton {
            Layout.fillWidth: true
            visible: screen.model.controls === "active"
            glyph: screen.model.muted ? "mic_off" : "mic"
            label: screen.model.muted ? "Unmute" : "Mute"
            active: screen.model.muted
            onTapped: screen.model.toggleMute()
        }
        ControlButton {
            Layout.fillWidth: true
            visible: screen.model.controls === "active"
            glyph: screen.model.speakerOn ? "volume_up" : "volume_down"
            label: "Speaker"
            active: screen.model.speakerOn
            onTapped: screen.model.toggleSpeaker()
        }
        ControlButton {
            Layout.fillWidth: true
            visible: screen.model.controls === "active" || screen.model.controls === "pending"
            glyph: "call_end"; label: "End"; disc: "#D32F2F"; tint: "white"
            onTapped: screen.model.endCall()
        }
    }
}
