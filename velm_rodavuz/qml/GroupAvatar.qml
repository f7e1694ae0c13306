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
        BusyIndicator {
            anchors.centerIn: parent
            width: avatar.radiusPx * 0.6
            height: width
            running: parent.visible
            Material.accent: "#757575"
        }
    }

    ColorfulAvatar {
        visible: avatar.shown === "initials" || picture.status === Image.Error
        radiusPx: avatar.radiusPx
        initials: avatar.avatarState ? avatar.avatarState.initial : "?"
        background: avatar.avatarState ? avatar.avatarState.initialBackground : "#E0E0E0"
        foreground: avatar.avatarState ? avatar.avatarState.initialForeground : "#334155"
    }

    // The decoded picture; the canvas draws it clipped to the circle.
    Image {
        id: picture
        visible: false
        asynchronous: !(avatar.avatarState && avatar.avatarState.isLocalFile)
        cache: false
        fillMode: Image.PreserveAspectCrop
        sourceSize: Qt.size(avatar.decodePx, avatar.decodePx)
        source: avatar.shown === "picture"
                ? (avatar.avatarState.isLocalFile ? "file://" + avatar.avatarState.avatarPath : avatar.avatarState.avatarPath)
                  + "#" + encodeURIComponent(avatar.avatarState.imageKey)
                : ""
        onStatusChanged: {
            if (status === Image.Ready) circle.requestPaint()
            else if (status === Image.Error && avatar.avatarState) avatar.avatarState.imageFailed(picture.source + "")
        }
    }

    Canvas {
        id: circle
        anchors.fill: parent
        visible: avatar.shown === "picture" && picture.status === Image.Ready
        // A picture from the network fades in; a local file shows at once.
        opacity: visible ? 1 : 0
        Behavior on opacity {
            enabled: avatar.avatarState !== null && !avatar.avatarState.isLocalFile
            NumberAnimation { duration: 140; easing.type: Easing.OutCubic }
        }
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const src = picture.source.toString()
            if (picture.status !== Image.Ready || src === "") return
            if (!isImageLoaded(src)) {
                // Loaded before by another canvas, it may be ready at once.
                loadImage(src)
                if (!isImageLoaded(src)) return
            }
            // Cover: the middle square of the picture fills the circle.
            const data = ctx.createImageData(src)
            const side = Math.min(data.width, data.height)
            ctx.save()
            ctx.beginPath()
            ctx.arc(width / 2, height / 2, Math.min(width, height) / 2, 0, 2 * Math.PI)
            ctx.clip()
            if (side > 0)
                ctx.drawImage(src, (data.width - side) / 2, (data.height - side) / 2, side, side, 0, 0, width, height)
            ctx.restore()
        }
        onImageLoaded: requestPaint()
        onWidthChanged: requestPaint()
        onVisibleChanged: if (visible) requestPaint()
        onAvailableChanged: if (available) requestPaint()
    }
}
