import QtQuick
import QtQuick.Controls.Material

// A group's disc: a neutral circle until the first load has finished, the grey loading
// circle, the initial on the group's colours, or the picture cropped to the circle.
Item {
    id: avatar
    property QtObject avatarState: null
    property real radiusPx: 24
    property QtObject colors: null
    readonly property string shown: avatarState ? avatarState.display : "initials"
    readonly property color neutral: colors ? colors.surfaceContainer : "#E6E6E6"
    readonly property int decodePx: avatarState ? avatarState.decodeSize : 0

    implicitWidth: radiusPx * 2
    implicitHeight: radiusPx * 2
    width: implicitWidth
    height: implicitHeight

    Rectangle {
        anchors.fill: parent
        radius: avatar.radiusPx
        visible: avatar.shown === "placeholder" || avatar.shown === "picture"
        color: avatar.neutral
    }

    Rectangle {
        anchors.fill: parent
        radius: avatar.radiusPx
        visible: avatar.shown === "loading"
        color: "#E0E0E0"
        // The ring and the picture are made only while they show.
        Loader {
            anchors.centerIn: parent
            active: parent.visible
            sourceComponent: Component {
                BusyIndicator {
                    width: avatar.radiusPx * 0.6
                    height: width
                    running: true
                    Material.accent: "#757575"
                }
            }
        }
    }

    ColorfulAvatar {
        visible: avatar.shown === "initials" || (picture.item && picture.item.broken)
        radiusPx: avatar.radiusPx
        initials: avatar.avatarState ? avatar.avatarState.initial : "?"
        background: avatar.avatarState ? avatar.avatarState.initialBackground : "#E0E0E0"
        foreground: avatar.avatarState ? avatar.avatarState.initialForeground : "#334155"
    }

    Loader {
        id: picture
        anchors.fill: parent
        active: avatar.shown === "picture"
        sourceComponent: Component {
            CirclePicture {
                localFile: avatar.avatarState !== null && avatar.avatarState.isLocalFile
                decodePx: avatar.decodePx
                source: avatar.shown === "picture"
                        ? (avatar.avatarState.isLocalFile ? "file://" + avatar.avatarState.avatarPath : avatar.avatarState.avatarPath)
                          + "#" + encodeURIComponent(avatar.avatarState.imageKey)
                        : ""
                onFailed: (source) => { if (avatar.avatarState) avatar.avatarState.imageFailed(source) }
            }
        }
    }
}
