import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

// The first page: the loading screen while the sign-in state loads.
Item {
    id: wrapper
    required property QtObject rootState

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 16
        visible: wrapper.rootState.loading

        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            running: parent.visible
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: wrapper.rootState.loadingText
            font.pixelSize: 16
        }
    }

    Label {
        anchors.centerIn: parent
        visible: !wrapper.rootState.loading
        text: wrapper.rootState.title
        font.pixelSize: 32
        font.weight: Font.DemiBold
    }
}
