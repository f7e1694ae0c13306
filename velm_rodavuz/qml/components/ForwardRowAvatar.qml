import QtQuick
import QtQuick.Controls

// The disc of a forward pick-list row: a small spinner while its person is still read, the
// notes disc, a group's disc (also for "Unknown User"), else the person's picture or initial.
Item {
    id: disc
    required property var row
    property QtObject colors: null
    property real radiusPx: 24
    readonly property bool loading: row.state === "loading"
    readonly property bool groupStyle: !loading && !row.isNoteToSelf && (row.isGroup || row.state === "unknown")

    implicitWidth: radiusPx * 2
    implicitHeight: radiusPx * 2

    Rectangle {
        visible: disc.loading
        anchors.fill: parent
        radius: disc.radiusPx
        color: disc.colors ? disc.colors.surfaceContainerHighest : "#E6E0E9"
        BusyIndicator { anchors.centerIn: parent; width: 16; height: 16; padding: 0; running: parent.visible }
    }
    NoteToSelfAvatar { visible: disc.row.isNoteToSelf; radiusPx: disc.radiusPx }
    GroupAvatar {
        visible: disc.groupStyle
        avatarState: disc.groupStyle ? disc.row.avatar : null
        radiusPx: disc.radiusPx
        colors: disc.colors
    }
    UserAvatar {
        visible: !disc.loading && !disc.row.isNoteToSelf && !disc.groupStyle
        avatarState: visible ? disc.row.avatar : null
        radiusPx: disc.radiusPx
        initials: disc.row.initial || "?"
        background: disc.row.background || "#E0E0E0"
        foreground: disc.row.foreground || "#334155"
    }
}
