import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One entry of a bottom sheet: an icon, a title and an optional subtitle; tappable.
MouseArea {
    id: entry
    property string glyph
    property string title
    property string subtitle
    property color tint: "#1C1B1F"
    property color subtitleColor: "#79747E"

    width: parent ? parent.width : 320
    implicitHeight: subtitle.length > 0 ? 64 : 52
    height: implicitHeight
    hoverEnabled: true
    cursorShape: Qt.PointingHandCursor
    Accessible.role: Accessible.Button
    Accessible.name: title

    Rectangle {
        anchors.fill: parent
        color: entry.containsMouse ? Qt.alpha(entry.tint, 0.06) : "transparent"
    }
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        spacing: 20
        GlyphIcon {
            visible: entry.glyph.length > 0
            glyph: entry.glyph
            tint: entry.tint
            size: 22
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label { textFormat: Text.PlainText; Layout.fillWidth: true; text: entry.title; color: entry.tint; font.pixelSize: 15; elide: Text.ElideRight }
            Label {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                visible: entry.subtitle.length > 0
                text: entry.subtitle
                color: entry.subtitleColor
                font.pixelSize: 13
                elide: Text.ElideRight
            }
        }
    }
}
