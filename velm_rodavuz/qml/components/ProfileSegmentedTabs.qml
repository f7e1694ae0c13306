import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The pill tabs of a details page's media, each with its count; 56 high.
Item {
    id: bar
    required property QtObject tabs
    property QtObject colors: null
    // Drawn over scrolled content (the pinned copy), it takes the page's background.
    property bool opaque: false
    readonly property color primary: colors ? colors.primary : "#6750A4"
    readonly property color onSurfaceVariant: colors ? colors.outline : "#79747E"
    readonly property int tab: tabs.tab
    implicitHeight: 56

    Rectangle {
        anchors.fill: parent
        visible: bar.opaque
        color: bar.colors ? bar.colors.background : "white"
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        spacing: 8
        Repeater {
            model: bar.tabs.tabs
            delegate: Rectangle {
                id: pill
                required property var modelData
                required property int index
                readonly property real distance: Math.min(1, Math.abs(bar.tab - index))
                readonly property color textColor: Qt.tint(bar.primary, Qt.rgba(bar.onSurfaceVariant.r, bar.onSurfaceVariant.g, bar.onSurfaceVariant.b, distance))
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.fillHeight: true
                radius: 14
                color: Qt.rgba(bar.primary.r, bar.primary.g, bar.primary.b, 0.14 * (1 - distance))
                Row {
                    anchors.centerIn: parent
                    spacing: 5
                    width: Math.min(implicitWidth, pill.width - 16)
                    Label {
                        textFormat: Text.PlainText
                        text: pill.modelData.label
                        font.weight: Font.DemiBold
                        color: pill.textColor
                        elide: Text.ElideRight
                        width: Math.min(implicitWidth, pill.width - 16 - (countLabel.visible ? countLabel.width + 5 : 0))
                    }
                    Label {
                        id: countLabel
                        textFormat: Text.PlainText
                        visible: text !== ""
                        anchors.verticalCenter: parent.verticalCenter
                        text: pill.modelData.countText
                        font.pixelSize: 11
                        font.weight: Font.DemiBold
                        lineHeight: 1.1
                        color: Qt.rgba(pill.textColor.r, pill.textColor.g, pill.textColor.b, 0.7)
                    }
                }
                Clickable { anchors.fill: parent; tapHandled: true; accessibleName: pill.modelData.label; onTapped: bar.tabs.tab = pill.index }
            }
        }
    }
}
