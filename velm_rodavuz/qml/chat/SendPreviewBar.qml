import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// The bottom of a send preview: the caption, the view-once button and send.
Rectangle {
    id: bar
    required property QtObject page
    property bool viewOnceShown: true
    property string placeholder: "Add a caption..."
    property QtObject colors: null
    readonly property color primary: colors ? colors.primary : "#6750A4"
    implicitHeight: row.implicitHeight + 24
    color: Qt.rgba(0, 0, 0, 0.55)

    RowLayout {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        spacing: 10
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: Math.max(44, captionField.implicitHeight + 8)
            radius: 22
            color: Qt.rgba(1, 1, 1, 0.14)
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 14
                anchors.rightMargin: 6
                spacing: 6
                TextArea {
                    id: captionField
                    objectName: "captionField"
                    Layout.fillWidth: true
                    Layout.maximumHeight: 3 * 22 + 16
                    text: bar.page.caption
                    placeholderText: bar.placeholder
                    enabled: !bar.page.sending || bar.page.kind !== "gallery"
                    placeholderTextColor: Qt.rgba(1, 1, 1, 0.6)
                    color: "white"
                    wrapMode: TextEdit.Wrap
                    background: null
                    Accessible.name: "Caption"
                    onTextChanged: if (bar.page.caption !== text) bar.page.caption = text
                }
                Rectangle {
                    id: once
                    objectName: "viewOnceButton"
                    visible: bar.viewOnceShown
                    width: 30
                    height: 30
                    radius: 15
                    color: bar.page.viewOnce ? bar.primary : "transparent"
                    border.color: "white"
                    border.width: bar.page.viewOnce ? 0 : 1.5
                    Label { anchors.centerIn: parent; text: "x1"; color: "white"; font.pixelSize: 12; font.bold: true }
                    Clickable {
                        anchors.fill: parent
                        tapHandled: once.visible
                        accessibleName: bar.page.viewOnce ? "View once (on)" : "View once (off)"
                        onTapped: bar.page.toggleViewOnce()
                    }
                    ToolTip.visible: onceHover.hovered
                    ToolTip.text: bar.page.viewOnce ? "View once (on)" : "View once (off)"
                    HoverHandler { id: onceHover }
                }
            }
        }
        RoundButton {
            objectName: "sendButton"
            enabled: !bar.page.sending
            Material.background: bar.primary
            implicitWidth: 52
            implicitHeight: 52
            contentItem: Item {
                GlyphIcon { anchors.centerIn: parent; visible: !bar.page.sending; glyph: "send"; size: 22; tint: "white" }
                BusyIndicator { anchors.centerIn: parent; visible: bar.page.sending; running: visible; width: 24; height: 24 }
            }
            Accessible.name: "Send"
            onClicked: bar.page.send()
        }
    }
}
