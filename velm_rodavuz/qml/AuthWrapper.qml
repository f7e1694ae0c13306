import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

// The first page: the screen the sign-in routing chooses, with the pages pushed above it.
Item {
    id: wrapper
    required property QtObject rootState
    readonly property QtObject routing: rootState.authWrapper ?? null
    readonly property bool loadingPage: !routing || routing.page === "loading" || routing.page === "checking"

    function reload() {
        if (loadingPage || !routing.screen) {
            screenLoader.source = ""
            return
        }
        screenLoader.setSource(routing.screenSource, { model: routing.screen, colors: rootState.colors })
    }

    Connections {
        target: wrapper.routing
        function onPageChanged() { wrapper.reload() }
    }
    Component.onCompleted: reload()

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 16
        visible: wrapper.loadingPage

        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            running: parent.visible
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: wrapper.routing ? wrapper.routing.loadingText : "Loading velm..."
            font.pixelSize: 16
        }
    }

    Loader {
        id: screenLoader
        anchors.fill: parent
        visible: !wrapper.loadingPage
    }

    // Full pages pushed on the navigator, newest on top.
    Repeater {
        model: wrapper.routing ? wrapper.routing.pages.pages : []
        delegate: Rectangle {
            id: page
            required property var modelData
            anchors.fill: parent
            color: wrapper.rootState.colors.background
            Loader {
                id: pageLoader
                anchors.fill: parent
                Component.onCompleted: setSource(page.modelData.source, {
                    model: page.modelData.model, colors: wrapper.rootState.colors, pages: wrapper.routing.pages })
            }
        }
    }
}
