import QtQuick
import QtQuick.Controls.Material
import "../components"

// The application frame: the first page, the snack bars and the dialogs above every page.
Page {
    id: root
    required property QtObject rootState

    Material.theme: rootState.colors.dark ? Material.Dark : Material.Light
    Material.accent: rootState.colors.primary
    Material.primary: rootState.colors.surface
    Material.background: rootState.colors.background
    Material.foreground: rootState.colors.onBackground

    background: Rectangle {
        color: root.rootState.colors.background
        Behavior on color { ColorAnimation { duration: 200 } }
    }

    // Screens opened from the view-models choose a page or a dialog by the window's width.
    Binding { target: root.rootState.navigator; property: "windowWidth"; value: root.width; when: root.width > 0 }

    // A live call whose screen is not open: the bar on top, everything else beneath it;
    // made only while it shows.
    Loader {
        id: callBanner
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        active: root.rootState.callBanner ? root.rootState.callBanner.visible : false
        visible: active
        sourceComponent: Component { ActiveCallBanner { banner: root.rootState.callBanner } }
    }

    AuthWrapper {
        anchors.fill: parent
        anchors.topMargin: callBanner.visible ? callBanner.height : 0
        rootState: root.rootState
    }

    // The mini player bars follow across every screen, under the app bar.
    PlaybackBars {
        anchors.top: parent.top
        anchors.topMargin: 56
        anchors.left: parent.left
        anchors.right: parent.right
        colors: root.rootState.colors
    }

    // Made when the first snack bar shows.
    FirstOpenLoader {
        wanted: root.rootState.snackBars.visible
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottomMargin: 24
        view: Qt.resolvedUrl("SnackBarView.qml")
        viewProperties: ({ host: root.rootState.snackBars, colors: root.rootState.colors })
    }

    // Made when the first dialog opens: the first frame is drawn without it, and the
    // dialogs' contents are read only then.
    FirstOpenLoader {
        wanted: root.rootState.dialogs.currentHandle !== 0
        view: Qt.resolvedUrl("DialogView.qml")
        viewProperties: ({ parent: root.contentItem, dialogs: root.rootState.dialogs, colors: root.rootState.colors })
        onLoaded: item.anchors.centerIn = root.contentItem
    }
}
