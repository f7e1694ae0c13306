import QtQuick

// A person's disc: the picture this device holds for the user, cropped to the circle, else
// (while none is known, and when it cannot be drawn) the initial on the user's colours.
Item {
    id: avatar
    property QtObject avatarState: null
    property real radiusPx: 24
    property string initials: "?"
    property color background: "#E0E0E0"
    property color foreground: "#334155"
    readonly property bool showsPicture: avatarState !== null && avatarState.showsPicture
                                         && !(picture.item && picture.item.broken)

    implicitWidth: radiusPx * 2
    implicitHeight: radiusPx * 2
    width: implicitWidth
    height: implicitHeight

    ColorfulAvatar {
        objectName: "userAvatarInitials"
        visible: !avatar.showsPicture || !(picture.item && picture.item.ready)
        radiusPx: avatar.radiusPx
        initials: avatar.initials
        background: avatar.background
        foreground: avatar.foreground
    }

    // The picture is made only while the state has one: most discs show the initial.
    Loader {
        id: picture
        anchors.fill: parent
        active: avatar.avatarState !== null && avatar.avatarState.showsPicture
        sourceComponent: Component {
            CirclePicture {
                objectName: "userAvatarPicture"
                readonly property bool wanted: avatar.avatarState !== null && avatar.avatarState.showsPicture
                localFile: wanted && avatar.avatarState.avatarPath.startsWith("/")
                decodePx: avatar.avatarState ? avatar.avatarState.decodeSize : 0
                source: wanted
                        ? (localFile ? "file://" + avatar.avatarState.avatarPath : avatar.avatarState.avatarPath)
                          + "#" + encodeURIComponent(avatar.avatarState.imageKey)
                        : ""
                onFailed: if (avatar.avatarState) avatar.avatarState.imageFailed()
            }
        }
    }
}
