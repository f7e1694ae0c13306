import QtQuick

// A picture cropped to the circle of the item: the middle square of the picture covers it.
// A local file shows at once; a picture from the network fades in.
Item {
    id: frame
    // The picture's address with its identity after "#"; empty: nothing is drawn.
    property string source: ""
    property int decodePx: 0
    property bool localFile: true
    readonly property bool ready: picture.status === Image.Ready && source !== ""
    readonly property bool broken: picture.status === Image.Error
    signal failed(string source)

    Image {
        id: picture
        visible: false
        asynchronous: !frame.localFile
        cache: false
        fillMode: Image.PreserveAspectCrop
        sourceSize: Qt.size(frame.decodePx, frame.decodePx)
        source: frame.source
        onStatusChanged: {
            if (status === Image.Ready) circle.requestPaint()
            else if (status === Image.Error) frame.failed(picture.source + "")
        }
    }

    Canvas {
        id: circle
        anchors.fill: parent
        visible: frame.ready
        opacity: visible ? 1 : 0
        Behavior on opacity {
            enabled: !frame.localFile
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
