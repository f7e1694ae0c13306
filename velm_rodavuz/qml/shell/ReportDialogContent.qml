import QtQuick
import QtQuick.Controls.Material
import "../components"

// The body of "Report User" and "Report Message": for a message its quote and the notice,
// then the question, the reasons and the optional details. The confirming button waits for a reason.
Column {
    id: content
    required property QtObject report
    property QtObject colors: null
    readonly property color errorColor: colors ? colors.error : "#B3261E"
    spacing: 8

    Rectangle {
        visible: content.report.isMessage
        width: content.width
        height: quote.implicitHeight + 20
        radius: 8
        color: Qt.rgba(0.5, 0.5, 0.5, 0.15)
        Row {
            id: quote
            x: 10
            y: 10
            spacing: 8
            GlyphIcon { glyph: "format_quote"; size: 18; tint: Material.foreground }
            Label {
                width: content.width - 56
                textFormat: Text.PlainText
                text: content.report.preview
                font.italic: true
                maximumLineCount: 2
                elide: Text.ElideRight
                wrapMode: Text.Wrap
            }
        }
    }
    Rectangle {
        visible: content.report.isMessage
        width: content.width
        height: notice.implicitHeight + 20
        radius: 8
        // The error colour's container tint.
        color: Qt.rgba(content.errorColor.r, content.errorColor.g, content.errorColor.b, 0.14)
        Row {
            id: notice
            x: 10
            y: 10
            spacing: 8
            GlyphIcon { glyph: "info"; size: 18; tint: content.errorColor }
            Label {
                width: content.width - 56
                textFormat: Text.PlainText
                text: "The content of this message will be shared with our support team for review."
                wrapMode: Text.Wrap
                font.pixelSize: 13
            }
        }
    }
    Label {
        width: content.width
        textFormat: Text.PlainText
        text: content.report.question
        wrapMode: Text.Wrap
    }
    Column {
        width: content.width
        topPadding: 4
        Repeater {
            model: content.report.reasons
            delegate: ItemDelegate {
                id: row
                required property string modelData
                width: content.width
                padding: 0
                Accessible.role: Accessible.RadioButton
                Accessible.name: row.modelData
                Accessible.checked: content.report.reason === row.modelData
                contentItem: Row {
                    spacing: 4
                    RadioButton {
                        anchors.verticalCenter: parent.verticalCenter
                        checked: content.report.reason === row.modelData
                        checkable: false
                        focusPolicy: Qt.NoFocus
                        onClicked: content.report.chooseReason(row.modelData)
                    }
                    Label { anchors.verticalCenter: parent.verticalCenter; textFormat: Text.PlainText; text: row.modelData; font.pixelSize: 14 }
                }
                onClicked: content.report.chooseReason(row.modelData)
            }
        }
    }
    Label {
        visible: content.report.detailsLabel !== ""
        textFormat: Text.PlainText
        text: content.report.detailsLabel
        font.pixelSize: 12
        opacity: 0.8
    }
    ScrollView {
        width: content.width
        height: Math.min(details.implicitHeight, 96)
        TextArea {
            id: details
            objectName: "reportDetails"
            placeholderText: content.report.detailsHint
            Accessible.name: "Additional details (optional)"
            wrapMode: TextEdit.Wrap
            text: content.report.details
            onTextChanged: if (text !== content.report.details) content.report.details = text
        }
    }
}
