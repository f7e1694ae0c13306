import QtQuick

// The Material shadow of a round button, drawn under it as translucent discs. The style's
// own shadow draws the button into two layers and blurs it with shader effects, which on a
// software renderer cost the first frame that shows the button about 20 ms (its shaders are
// compiled then). Each disc is `grow` pixels wider than the button's disc on every side and
// `drop` pixels lower, in black of `alpha`/255; the sets were fitted to the style's shadow of
// a 56-pixel button (its 44-pixel disc) at elevation 6 (at rest) and 12 (pressed), within 10
// and 12 levels of 255 in every pixel. The style softens the shadow of a larger disc, so a
// button of another size needs sets of its own. Put it in the button with z below its
// background, and turn the background's layer off.
Item {
    id: shadow
    // The disc the shadow falls from: the button's background.
    required property Item disc
    // The button's Material elevation: 12 and above draw the pressed set, the rest the set
    // at rest, 0 none.
    property int elevation: 6

    readonly property var restingDiscs: [
        { drop: 3, grow: 1, alpha: 6 }, { drop: 3, grow: 2, alpha: 3 }, { drop: 3, grow: 3.5, alpha: 5 },
        { drop: 3, grow: 5.5, alpha: 5 }, { drop: 3, grow: 8, alpha: 5 }, { drop: 3, grow: 11, alpha: 4 },
        { drop: 3, grow: 14.5, alpha: 3 }, { drop: 3, grow: 18.5, alpha: 3 }
    ]
    readonly property var pressedDiscs: [
        { drop: 4, grow: 1, alpha: 9 }, { drop: 4, grow: 2, alpha: 1 }, { drop: 4, grow: 3.5, alpha: 2 },
        { drop: 4, grow: 8, alpha: 1 }, { drop: 4, grow: 11, alpha: 1 }, { drop: 4, grow: 15, alpha: 1 },
        { drop: 4, grow: 20, alpha: 1 }, { drop: 4, grow: 26, alpha: 1 },
        { drop: 9, grow: 1, alpha: 5 }, { drop: 9, grow: 2, alpha: 2 }, { drop: 9, grow: 3.5, alpha: 3 },
        { drop: 9, grow: 5.5, alpha: 4 }, { drop: 9, grow: 8, alpha: 4 }, { drop: 9, grow: 11, alpha: 4 },
        { drop: 9, grow: 15, alpha: 3 }, { drop: 9, grow: 20, alpha: 2 }, { drop: 9, grow: 26, alpha: 2 }
    ]

    x: disc.x
    y: disc.y
    width: disc.width
    height: disc.height

    Repeater {
        model: shadow.elevation <= 0 ? [] : shadow.elevation >= 12 ? shadow.pressedDiscs : shadow.restingDiscs
        Rectangle {
            required property var modelData
            x: -modelData.grow
            y: -modelData.grow + modelData.drop
            width: shadow.width + 2 * modelData.grow
            height: shadow.height + 2 * modelData.grow
            radius: Math.min(width, height) / 2
            color: Qt.rgba(0, 0, 0, modelData.alpha / 255)
        }
    }
}
