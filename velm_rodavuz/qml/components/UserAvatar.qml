import QtQuick
import QtQuick.Controls.Material

// A person's disc: the grey loading circle while the picture downloads, the picture this
// device holds for the user, cropped to the circle, else (while none is known, and when it
// cannot be drawn) the initial on the user's colours. A border may ring each of them.
Item {
    id: avatar
    property QtObject avatarState: null
    property real radiusPx: 24
    property string initials: "?"
    property color background: "#E0E0E0"
    property color foreground: "#334155"
    property bool showBorder: false
    property color borderColor: "white"
    readonly property bool loading: avatarState !== null && avatarState.isLoading
    readonly property bool showsPicture: avatarState !== null && avatarState.showsPicture
                                         && !(picture.item && picture.item.broken)

    implicitWidth: radiusPx * 2
    implicitHeight: radiusPx * 2
    width: implicitWidth
    height: implicitHeight

    ColorfulAvatar {
        objectName: "userAvatarInitials"
        visible: !avatar.loading && (!avatar.showsPicture || !(picture.item && picture.item.ready))
        radiusPx: avatar.radiusPx
        initials: avatar.initials
        background: avatar.background
        foreground: avatar.foreground
    }

    // The loading circle and its ring are made only while the picture downloads.
    Loader {
        anchors.fill: parent
        active: avatar.loading
        sourceComponent: Component {
            Rectangle {
                objectName: "userAvatarLoading"
                radius: avatar.radiusPx
                color: "#E0E0E0"
                BusyIndicator {
                    anchors.centerIn: parent
                    width: avatar.radiusPx * 0.6
                    height: width
                    running: true
                    Material.accent: "#757575"
                }
            }
        }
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

    // Over whichever disc shows, inside its edge.
    Loader {
        anchors.fill: parent
        active: avatar.showBorder
        sourceComponent: Component {
            Rectangle {
                objectName: "userAvatarBorder"
                radius: avatar.radiusPx
                color: "transparent"
                border.width: 2
                border.color: avatar.borderColor
            }
        }
    }
}
