/*
 * Turns pinches, wheel turns and double taps into a scale and a translation, and decides when the
 * picture counts as zoomed. Interactions change the transform directly, while snaps move it frame
 * by frame from a repeating timer. Gestures are ignored during a snap; reset breaks one off.
 */
#include "velm_rodavuz/screens/chat/media_gallery_zoom.h"

#include <QEasingCurve>

#include <algorithm>
#include <cmath>

namespace velm::app {

namespace {
// One notch of a mouse wheel (120) zooms by e^0.5, about 1.65x.
constexpr double kWheelNotchesPerE = 240.0;
}  // namespace

MediaGalleryZoom::MediaGalleryZoom(QObject* parent) : QObject(parent) {}

MediaGalleryZoom::~MediaGalleryZoom() = default;

void MediaGalleryZoom::setTransform(double scale, double x, double y) {
    if (scale == scale_ && x == x_ && y == y_) return;
    scale_ = scale;
    x_ = x;
    y_ = y;
    Q_EMIT transformChanged();
    // A snap decides the flag when it ends.
    if (!animating_) setZoomed(scale_ > kZoomedAbove);
}

void MediaGalleryZoom::setZoomed(bool zoomed) {
    if (zoomed == zoomed_) return;
    zoomed_ = zoomed;
    Q_EMIT zoomedChanged();
}

void MediaGalleryZoom::beginInteraction(double focalX, double focalY) {
    if (animating_) return;
    interacting_ = true;
    // Fixed for the whole interaction: a pinch begun on a fitted picture does not start panning
    // when it passes kZoomedAbove.
    panning_ = zoomed_;
    beginScale_ = scale_;
    focalX_ = focalX;
    focalY_ = focalY;
    // Inverts the drawing formula: at scale 2, x -100 and focal 300 the anchor is 200, so an
    // update to scale 3 gives x = 300 - 600 = -300.
    anchorX_ = (focalX - x_) / scale_;
    anchorY_ = (focalY - y_) / scale_;
}

void MediaGalleryZoom::updateInteraction(double factor, double focalX, double focalY) {
    if (animating_ || !interacting_ || !(factor > 0)) return;
    const double scale = std::clamp(beginScale_ * factor, kMinScale, kMaxScale);
    // A fitted picture is held in place: it only grows or shrinks around where it was taken.
    const double fx = panning_ ? focalX : focalX_;
    const double fy = panning_ ? focalY : focalY_;
    setTransform(scale, fx - scale * anchorX_, fy - scale * anchorY_);
    // Without the direction test, a pinch growing from 1.0 would snap back at its first small
    // step.
    const bool shrinking = scale_ < lastScale_;
    lastScale_ = scale_;
    if (shrinking && scale_ <= kSnapWhileShrinking) {
        interacting_ = false;
        animateReset();
    }
}

void MediaGalleryZoom::endInteraction() {
    if (animating_ || !interacting_) return;
    interacting_ = false;
    if (scale_ <= kSnapOnRelease) animateReset();
}

void MediaGalleryZoom::wheel(double angleDelta, double focalX, double focalY) {
    if (animating_ || angleDelta == 0) return;
    beginInteraction(focalX, focalY);
    // Each turn is a complete interaction, so a delta of 24 on a fitted picture gives about 1.11
    // and the release snaps it back.
    updateInteraction(std::exp(angleDelta / kWheelNotchesPerE), focalX, focalY);
    endInteraction();
}

void MediaGalleryZoom::doubleTap(double tapX, double tapY) {
    if (animating_) return;
    if (zoomed_) {
        animateReset();
        return;
    }
    // Scaled about the page's corner, this translation keeps the tapped point in place.
    const double grow = kDoubleTapScale - 1.0;
    // A tap at 100 gives x = -150, and 2.5 * 100 - 150 is 100 again.
    animateTo(kDoubleTapScale, -grow * tapX, -grow * tapY);
    lastScale_ = kDoubleTapScale;
}

void MediaGalleryZoom::reset() {
    frames_.cancel();
    interacting_ = false;
    const bool wasAnimating = animating_;
    animating_ = false;
    lastScale_ = 1.0;
    setTransform(1.0, 0, 0);
    setZoomed(false);
    if (wasAnimating) Q_EMIT animatingChanged();
}

void MediaGalleryZoom::animateReset() {
    if (animating_) return;
    // Already fitted: no snap to wait for.
    if (scale_ == 1.0 && x_ == 0 && y_ == 0) {
        lastScale_ = 1.0;
        setZoomed(false);
        return;
    }
    animateTo(1.0, 0, 0);
    lastScale_ = 1.0;
    // Cleared as the snap starts; setTransform leaves the flag alone while animating, so frames
    // still above kZoomedAbove do not set it again.
    setZoomed(false);
}

void MediaGalleryZoom::animateTo(double scale, double x, double y) {
    fromScale_ = scale_;
    fromX_ = x_;
    fromY_ = y_;
    toScale_ = scale;
    toX_ = x;
    toY_ = y;
    startedMs_ = core::clock().monotonicMs();
    animating_ = true;
    Q_EMIT animatingChanged();
    frames_ = core::clock().repeating(kFrameMs, [this] { tick(); });
}

void MediaGalleryZoom::tick() {
    // Progress follows elapsed time, not a frame count, so late frames catch up. At 100 ms t is
    // 0.5 and the cubic ease gives 0.875.
    const double t =
        std::clamp(double(core::clock().monotonicMs() - startedMs_) / double(kAnimationMs), 0.0, 1.0);
    static const QEasingCurve easeOut(QEasingCurve::OutCubic);
    const double e = easeOut.valueForProgress(t);
    setTransform(fromScale_ + (toScale_ - fromScale_) * e, fromX_ + (toX_ - fromX_) * e,
                 fromY_ + (toY_ - fromY_) * e);
    if (t < 1.0) return;
    frames_.cancel();
    animating_ = false;
    setZoomed(scale_ > kZoomedAbove);
    Q_EMIT animatingChanged();
}

}  // namespace velm::app
