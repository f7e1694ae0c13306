import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// The bar of a live call whose screen is not open: a tap returns to it.
Rectangle {
    id: bar
    // None in a frame without calls (a test's root): the bar then never shows.
    required property QtObject banner
    implicitHeight: 36
    implicitWidth: 400
    color: "#388E3C"
    visible: banner ? banner.visible : false

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        spacing: 8
        GlyphIcon { glyph: "phone_in_talk"; size: 18; tint: "white" }
        Label {
            Layout.fillWidth: true
            textFormat: Text.PlainText
            text: bar.banner ? bar.banner.text : ""
            color: "white"
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Label {
            textFormat: Text.PlainText
            objectName: "bannerStatusLine"
            text: bar.banner ? bar.banner.statusLine : ""
            color: "white"
        }
    }
    MouseArea {
        anchors.fill: parent
        Accessible.role: Accessible.Button
        Accessible.name: "Return to call"
        onClicked: if (bar.banner) bar.banner.tap()
    }
}
