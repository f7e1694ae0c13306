import QtQuick

// The conversation list as a home section: the shell hands every section its model and
// colours under the same names.
Item {
    id: section
    required property QtObject model
    property QtObject colors: null

    ChatListScreen {
        anchors.fill: parent
        screenState: section.model
        colors: section.colors
    }
}
