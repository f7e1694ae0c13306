import QtQuick
import QtQuick.Controls.Material

// The floating name of the sender whose run goes on above the top of the list, in the
// sender's colour; it takes no input and fades in and out.
Rectangle {
    id: pill
    objectName: "senderPill"
    property string name: ""
    property color accent: "#6750A4"
    property QtObject colors: null
    readonly property color container: colors ? colors.surfaceContainer : "#F3EDF7"
    enabled: false
    radius: 20
    color: Qt.rgba(container.r, container.g, container.b, 0.95)
    implicitWidth: Math.min(label.implicitWidth + 24, 280)
    implicitHeight: 28
    opacity: name !== "" ? 1 : 0
    visible: opacity > 0
    Behavior on opacity { NumberAnimation { duration: 150 } }
    layer.enabled: false
    Rectangle {
        anchors.fill: parent
        anchors.topMargin: 2
        z: -1
        radius: parent.radius
        color: Qt.rgba(0, 0, 0, 0.12)
    }
    Label {
        id: label
        textFormat: Text.PlainText
        anchors.centerIn: parent
        width: Math.min(implicitWidth, 256)
        text: pill.name
        color: pill.accent
        font.pixelSize: 12
        font.weight: Font.DemiBold
        elide: Text.ElideRight
    }
}
