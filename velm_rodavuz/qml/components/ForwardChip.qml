import QtQuick
import QtQuick.Controls

// One pick of the forward sheet or picker: a group's disc or the notes disc at radius 12,
// the name (a bar while the person's name is not read yet) and the remove control.
Rectangle {
    id: chip
    required property var chipRow
    property QtObject colors: null
    property color fg: "#1C1B1F"
    property color primary: "#6750A4"
    // The sheet keeps a group's name to 140 wide.
    property real maxLabelWidth: 0
    signal removeRequested()

    radius: 16
    height: 32
    width: content.implicitWidth + 20
    color: Qt.rgba(primary.r, primary.g, primary.b, 0.15)

    Row {
        id: content
        anchors.centerIn: parent
        spacing: 4
        NoteToSelfAvatar {
            visible: chip.chipRow.notes === true
            radiusPx: 12
            anchors.verticalCenter: parent.verticalCenter
        }
        GroupAvatar {
            visible: chip.chipRow.avatar !== undefined && chip.chipRow.avatar !== null
            avatarState: visible ? chip.chipRow.avatar : null
            radiusPx: 12
            colors: chip.colors
            anchors.verticalCenter: parent.verticalCenter
        }
        UserNameShimmerBar {
            visible: chip.chipRow.placeholder === true
            implicitWidth: 72
            placeholderHeight: 12
            anchors.verticalCenter: parent.verticalCenter
        }
        Label {
            id: name
            visible: chip.chipRow.placeholder !== true
            textFormat: Text.PlainText
            text: chip.chipRow.label
            color: chip.fg
            font.pixelSize: 12
            elide: Text.ElideRight
            width: chip.maxLabelWidth > 0 ? Math.min(implicitWidth, chip.maxLabelWidth) : implicitWidth
            anchors.verticalCenter: parent.verticalCenter
        }
        GlyphIcon {
            glyph: "close"; size: 16; tint: chip.fg
            anchors.verticalCenter: parent.verticalCenter
            MouseArea {
                anchors.fill: parent
                Accessible.name: "Remove " + (chip.chipRow.label || "pick")
                onClicked: chip.removeRequested()
            }
        }
    }
}
