import QtQuick

// A short plain text whose digits all take the width of "0", so a time does not shift its
// neighbours as its digits change (this Qt offers no tabular-figures font feature).
Row {
    id: tabular
    property string text: ""
    property color color: "black"
    property int pixelSize: 11

    TextMetrics {
        id: zero
        font.pixelSize: tabular.pixelSize
        text: "0"
    }
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Repeater {
        model: tabular.text.split("")
        delegate: Item {
            required property string modelData
            readonly property bool digit: modelData >= "0" && modelData <= "9"
            width: digit ? zero.advanceWidth : glyph.implicitWidth
            height: glyph.implicitHeight
            Text {
                id: glyph
                anchors.horizontalCenter: parent.horizontalCenter
                textFormat: Text.PlainText
                text: parent.modelData
                font.pixelSize: tabular.pixelSize
                color: tabular.color
            }
        }
    }
}
