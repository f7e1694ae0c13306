import QtQuick

// The widest a voice or document bubble may be: its share of the window, and at most about
// 42 letters of 16-pixel body text (kept between 280 and 460) so it follows the text size.
TextMetrics {
    required property real factor
    required property real windowWidth
    readonly property real maxWidth: Math.min(windowWidth * factor,
                                              Math.max(280, Math.min(460, advanceWidth / 26 * 42 + 24)))
    font.pixelSize: 16
    text: "abcdefghijklmnopqrstuvwxyz"
}
