#pragma once

#include "core/clock.h"

#include <QObject>

namespace velm::app {

// The zoom and pan of the gallery's current picture: a uniform scale and a translation of
// the page's coordinates (a point p is drawn at scale * p + (x, y)). Pinches, wheel turns
// and drags arrive as an interaction (begin, updates, end); a release near the fitted view
// snaps back, and a double tap zooms to 2.5x around the tapped point or back. The snaps
// run 200 ms on the clock, and no interaction is taken while one runs.
class MediaGalleryZoom final : public QObject {
    Q_OBJECT
    Q_PROPERTY(double scale READ scale NOTIFY transformChanged)
    Q_PROPERTY(double x READ x NOTIFY transformChanged)
    Q_PROPERTY(double y READ y NOTIFY transformChanged)
    Q_PROPERTY(bool zoomed READ zoomed NOTIFY zoomedChanged)
    Q_PROPERTY(bool animating READ animating NOTIFY animatingChanged)

public:
    static constexpr double kMinScale = 0.5;
    static constexpr double kMaxScale = 5.0;
    // Above this the picture counts as zoomed: it pans and the pager holds still.
    static constexpr double kZoomedAbove = 1.05;
    // Shrinking back to this snaps at once, before the fingers are lifted.
    static constexpr double kSnapWhileShrinking = 1.08;
    // Letting go at or below this snaps back.
    static constexpr double kSnapOnRelease = 1.15;
    static constexpr double kDoubleTapScale = 2.5;
    static constexpr qint64 kAnimationMs = 200;
    static constexpr qint64 kFrameMs = 16;

    explicit MediaGalleryZoom(QObject* parent = nullptr);
    ~MediaGalleryZoom() override;

    double scale() const { return scale_; }
    double x() const { return x_; }
    double y() const { return y_; }
    bool zoomed() const { return zoomed_; }
    bool animating() const { return animating_; }

    // A pinch, wheel turn or drag starting at the focal point (page coordinates).
    Q_INVOKABLE void beginInteraction(double focalX, double focalY);
    // The scale factor since the beginning, and where the focal point is now; the picture
    // follows the focal point only while zoomed.
    Q_INVOKABLE void updateInteraction(double factor, double focalX, double focalY);
    Q_INVOKABLE void endInteraction();
    // One turn of the wheel (angle delta in eighths of a degree) over the point.
    Q_INVOKABLE void wheel(double angleDelta, double focalX, double focalY);
    Q_INVOKABLE void doubleTap(double tapX, double tapY);
    // Back to the fitted view at once (another page).
    Q_INVOKABLE void reset();

Q_SIGNALS:
    void transformChanged();
    void zoomedChanged();
    void animatingChanged();

private:
    void setTransform(double scale, double x, double y);
    void setZoomed(bool zoomed);
    void animateTo(double scale, double x, double y);
    void animateReset();
    void tick();

    double scale_ = 1.0;
    double x_ = 0;
    double y_ = 0;
    bool zoomed_ = false;
    bool animating_ = false;
    double lastScale_ = 1.0;
    bool interacting_ = false;
    bool panning_ = false;
    // At the interaction's beginning: its scale, and the picture point under the focal point.
    double beginScale_ = 1.0;
    double anchorX_ = 0;
    double anchorY_ = 0;
    double focalX_ = 0;
    double focalY_ = 0;
    // The running snap.
    double fromScale_ = 1.0, fromX_ = 0, fromY_ = 0;
    double toScale_ = 1.0, toX_ = 0, toY_ = 0;
    qint64 startedMs_ = 0;
    core::TimerHandle frames_;
};

}  // namespace velm::app
