import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "../components"

// One avatar on a black page of its own, fitted in a square and zoomable between half and
// four times; a picture that cannot be fetched or loaded shows a broken-image mark. It flies
// in from the small avatar it was opened from, and back there on the way out.
Page {
    id: page
    objectName: "avatarPage"
    required property QtObject model
    property QtObject colors: null
    property QtObject pages: null
    readonly property rect heroFrom: model.heroFrom
    readonly property bool flies: heroFrom.width > 0 && heroFrom.height > 0
    // Set once the flight in has begun; until then a flying picture is not drawn in place.
    property bool flown: false
    implicitWidth: 420
    implicitHeight: 640

    // The square, scaled and moved so that it lies over the small avatar.
    function placeOverOrigin() {
        const at = frame.mapToItem(null, 0, 0)
        heroScale.xScale = page.heroFrom.width / frame.width
        heroScale.yScale = page.heroFrom.height / frame.height
        heroShift.x = page.heroFrom.x - at.x
        heroShift.y = page.heroFrom.y - at.y
    }
    function flyIn() {
        if (!page.flies || page.flown || frame.width <= 0) return
        placeOverOrigin()
        page.flown = true
        heroIn.start()
    }
    function leave() {
        if (!page.pages) return
        if (!page.flies || heroOut.running) { page.pages.pop(); return }
        heroIn.stop()
        frame.scale = 1
        const at = frame.mapToItem(null, 0, 0)
        heroOut.toScaleX = page.heroFrom.width / frame.width
        heroOut.toScaleY = page.heroFrom.height / frame.height
        heroOut.toX = page.heroFrom.x - at.x + heroShift.x
        heroOut.toY = page.heroFrom.y - at.y + heroShift.y
        heroOut.start()
    }
    Component.onCompleted: Qt.callLater(flyIn)
    // Laid out after it was made: the flight starts once the square has its size.
    Connections {
        target: frame
        function onWidthChanged() { Qt.callLater(page.flyIn) }
    }

    ParallelAnimation {
        id: heroIn
        NumberAnimation { target: heroScale; properties: "xScale,yScale"; to: 1; duration: 300; easing.type: Easing.OutCubic }
        NumberAnimation { target: heroShift; properties: "x,y"; to: 0; duration: 300; easing.type: Easing.OutCubic }
    }
    ParallelAnimation {
        id: heroOut
        property real toScaleX: 1
        property real toScaleY: 1
        property real toX: 0
        property real toY: 0
        NumberAnimation { target: heroScale; property: "xScale"; to: heroOut.toScaleX; duration: 250; easing.type: Easing.InCubic }
        NumberAnimation { target: heroScale; property: "yScale"; to: heroOut.toScaleY; duration: 250; easing.type: Easing.InCubic }
        NumberAnimation { target: heroShift; property: "x"; to: heroOut.toX; duration: 250; easing.type: Easing.InCubic }
        NumberAnimation { target: heroShift; property: "y"; to: heroOut.toY; duration: 250; easing.type: Easing.InCubic }
        onFinished: if (page.pages) page.pages.pop()
    }

    background: Rectangle { color: "black" }

    header: ToolBar {
        contentHeight: 48
        background: Rectangle { color: "black" }
        RowLayout {
            anchors.fill: parent
            ToolButton {
                visible: page.pages !== null
                contentItem: Item { GlyphIcon { anchors.centerIn: parent; glyph: "back"; size: 22; tint: "white" } }
                Accessible.name: "Back"
                onClicked: page.leave()
            }
            Label {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                Layout.leftMargin: page.pages !== null ? 0 : 16
                text: page.model.title
                color: "white"
                font.pixelSize: 16
                elide: Text.ElideRight
            }
        }
    }

    Flickable {
        id: viewer
        objectName: "avatarViewer"
        anchors.fill: parent
        readonly property real side: Math.min(width, height)
        contentWidth: Math.max(width, frame.width * frame.scale)
        contentHeight: Math.max(height, frame.height * frame.scale)
        clip: true

        Item {
            id: frame
            objectName: "avatarFrame"
            width: viewer.side
            height: viewer.side
            x: (viewer.contentWidth - width) / 2
            y: (viewer.contentHeight - height) / 2
            transformOrigin: Item.Center
            opacity: page.flies && !page.flown ? 0 : 1
            transform: [
                Scale { id: heroScale; origin.x: 0; origin.y: 0 },
                Translate { id: heroShift }
            ]
            onScaleChanged: if (scale < 0.5 || scale > 4.0) scale = Math.max(0.5, Math.min(4.0, scale))

            Image {
                id: picture
                objectName: "avatarImage"
                anchors.fill: parent
                visible: page.model.imageUrl.toString() !== "" && status !== Image.Error
                source: page.model.imageUrl
                fillMode: Image.PreserveAspectFit
                asynchronous: true
            }
            GlyphIcon {
                objectName: "avatarBroken"
                anchors.centerIn: parent
                visible: picture.status === Image.Error || page.model.failed
                glyph: "broken_image"
                size: 64
                tint: Qt.rgba(1, 1, 1, 0.54)
            }
            ColorfulAvatar {
                anchors.centerIn: parent
                visible: page.model.imageUrl.toString() === "" && !page.model.failed && page.model.placeholderInitial !== ""
                radiusPx: viewer.side / 2
                initials: page.model.placeholderInitial
            }
        }

        PinchHandler {
            target: frame
            minimumScale: 0.5
            maximumScale: 4.0
            xAxis.enabled: false
            yAxis.enabled: false
        }
        WheelHandler {
            target: frame
            property: "scale"
            targetScaleMultiplier: 1.1
            rotationScale: 1.0
            acceptedModifiers: Qt.NoModifier
        }
    }
}
