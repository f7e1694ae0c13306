import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

// The first page: the screen the sign-in routing chooses, with the pages pushed above it.
Item {
    id: wrapper
    required property QtObject rootState
    readonly property QtObject routing: rootState.authWrapper ?? null
    readonly property bool loadingPage: !routing || routing.page === "loading" || routing.page === "checking"
    // Start-up stopped before the sign-in routing existed: nothing more will load.
    readonly property string startUpError: routing ? "" : (rootState.startUpError ?? "")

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

    // Made only while the loading page shows: a signed-in start draws its screen instead.
    Loader {
        anchors.centerIn: parent
        active: wrapper.loadingPage
        visible: active
        sourceComponent: Component {
            ColumnLayout {
                spacing: 16

                BusyIndicator {
                    Layout.alignment: Qt.AlignHCenter
                    visible: wrapper.startUpError === ""
                    running: parent.visible && visible
                }
                Label {
                    textFormat: Text.PlainText
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: Math.max(wrapper.width - 48, 0)
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: wrapper.startUpError !== "" ? "velm chat could not start: " + wrapper.startUpError
                                                      : (wrapper.routing ? wrapper.routing.loadingText : "Loading velm...")
                    font.pixelSize: 16
                }
            }
        }
    }

    Loader {
        id: screenLoader
        // A page: what its screens show over themselves (a gallery) stays under later pages.
        readonly property bool pageRoot: true
        anchors.fill: parent
        visible: !wrapper.loadingPage
    }

    // Full pages pushed on the navigator, newest on top; a screen opened as a dialog sits
    // centred over a scrim.
    Repeater {
        model: wrapper.routing ? wrapper.routing.pages.pages : []
        delegate: Item {
            id: page
            readonly property bool pageRoot: true
            required property var modelData
            readonly property bool dialog: modelData.dialog === true
            // Details pages fade in while sliding from 4 % of the width (280 ms), and back out (240 ms).
            readonly property bool fadeSlide: modelData.transition === "fadeSlide"
            anchors.fill: parent
            enabled: modelData.closing !== true
            transform: Translate { id: slide }
            Component.onCompleted: {
                if (!fadeSlide) return
                if (modelData.closing === true) leave.start()
                else if (modelData.entering === true) enter.start()
            }
            ParallelAnimation {
                id: enter
                NumberAnimation { target: page; property: "opacity"; from: 0; to: 1; duration: 280; easing.type: Easing.OutCubic }
                NumberAnimation { target: slide; property: "x"; from: page.width * 0.04; to: 0; duration: 280; easing.type: Easing.OutCubic }
            }
            ParallelAnimation {
                id: leave
                NumberAnimation { target: page; property: "opacity"; from: 1; to: 0; duration: 240; easing.type: Easing.InCubic }
                NumberAnimation { target: slide; property: "x"; from: 0; to: page.width * 0.04; duration: 240; easing.type: Easing.InCubic }
            }
            Rectangle {
                anchors.fill: parent
                visible: page.dialog
                color: Qt.rgba(0, 0, 0, 0.4)
                MouseArea {
                    anchors.fill: parent
                    enabled: page.dialog
                    Accessible.name: "Close"
                    // Only a click beside the dialog closes it.
                    onClicked: (mouse) => {
                        if (!frame.contains(frame.mapFromItem(this, mouse.x, mouse.y)))
                            wrapper.routing.pages.pop()
                    }
                }
            }
            Rectangle {
                id: frame
                anchors.centerIn: parent
                // A dialog's largest size follows the window's width: 600 x 800 from 900 pixels
                // on, 500 x 700 from 600, and the window itself below that.
                readonly property real widest: parent.width >= 900 ? 600 : parent.width >= 600 ? 500 : parent.width
                readonly property real tallest: parent.width >= 900 ? 800 : parent.width >= 600 ? 700 : parent.height
                width: page.dialog ? Math.min(parent.width - 48, widest) : parent.width
                height: page.dialog ? Math.min(parent.height - 48, tallest) : parent.height
                radius: page.dialog ? 16 : 0
                clip: page.dialog
                color: wrapper.rootState.colors.background
                border.width: page.dialog ? 1 : 0
                border.color: Qt.rgba(wrapper.rootState.colors.outline.r, wrapper.rootState.colors.outline.g,
                                      wrapper.rootState.colors.outline.b, 0.4)
                Loader {
                    id: pageLoader
                    anchors.fill: parent
                    Component.onCompleted: setSource(page.modelData.source, {
                        model: page.modelData.model, colors: wrapper.rootState.colors, pages: wrapper.routing.pages })
                }
            }
        }
    }
}
