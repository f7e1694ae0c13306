import QtQuick

// A short plain text whose digits all take the width of "0", so a time or a count does not
// shift its neighbours as its digits change (this Qt offers no tabular-figures font
// feature). The text between digits is drawn in runs, keeping its own spacing.
Row {
    id: tabular
    property string text: ""
    property color color: "black"
    property int pixelSize: 11
    property int weight: Font.Normal

    TextMetrics {
        id: zero
        font.pixelSize: tabular.pixelSize
        font.weight: tabular.weight
        text: "0"
    }
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Repeater {
        model: tabular.text.match(/[0-9]|[^0-9]+/g) || []
        delegate: Item {
            required property string modelData
            readonly property bool digit: modelData >= "0" && modelData <= "9" && modelData.length === 1
            width: digit ? zero.advanceWidth : glyph.implicitWidth
            height: glyph.implicitHeight
            Text {
                id: glyph
                anchors.horizontalCenter: parent.horizontalCenter
                textFormat: Text.PlainText
                text: parent.modelData
                font.pixelSize: tabular.pixelSize
                font.weight: tabular.weight
                color: tabular.color
            }
        }
    }
}
