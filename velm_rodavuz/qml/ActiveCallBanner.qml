import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

// The bar of a live call whose screen is not open: a tap returns to it.
Rectangle {
    id: bar
    required property QtObject banner
    implicitHeight: 36
    implicitWidth: 400
    color: "#388E3C"
    visible: banner.visible

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        spacing: 8
        GlyphIcon { glyph: "phone_in_talk"; size: 18; tint: "white" }
        Label {
            Layout.fillWidth: true
            textFormat: Text.PlainText
            text: bar.banner.text
            color: "white"
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Label {
            textFormat: Text.PlainText
            objectName: "bannerStatusLine"
            text: bar.banner.statusLine
            color: "white"
        }
    }
    MouseArea {
        anchors.fill: parent
        Accessible.role: Accessible.Button
        Accessible.name: "Return to call"
        onClicked: bar.banner.tap()
    }
}
