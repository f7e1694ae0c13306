import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The chat list's app bar menu, under its button (its parent).
Menu {
    objectName: "chatListOverflowMenu"
    required property QtObject screenState
    // A popup takes its theme from the window, not from where it is declared.
    Material.theme: parent ? parent.Material.theme : Material.Light
    y: parent ? parent.height : 0
    MenuItem { text: "New group"; onTriggered: screenState.openMenuEntry("new_group") }
    MenuItem { text: "Invite friends"; onTriggered: screenState.openMenuEntry("invite") }
    MenuItem { text: "Link a device"; onTriggered: screenState.openMenuEntry("link_device") }
    MenuItem { text: "Settings"; onTriggered: screenState.openMenuEntry("settings") }
}
