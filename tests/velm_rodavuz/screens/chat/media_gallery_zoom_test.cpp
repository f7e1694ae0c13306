// The gallery picture's zoom: where a pinch lets go, what shrinking back does, the double
// tap around its point, the wheel, and panning only while zoomed; snaps run on the clock.
#include "tests/support/fake_clock.h"
#include "velm_rodavuz/screens/chat/media_gallery_zoom.h"

#include <QPointF>

#include <gtest/gtest.h>

#include <vector>

using namespace velm;
using namespace velm::app;

namespace {

struct ZoomTest : ::testing::Test {
    test::FakeClockScope clock;
    MediaGalleryZoom zoom;

    void pinch(const std::vector<double>& factors, bool release = true) {
        zoom.beginInteraction(400, 300);
        for (double f : factors) zoom.updateInteraction(f, 400, 300);
        if (release) zoom.endInteraction();
    }
    void settle() { clock.clock.advance(MediaGalleryZoom::kAnimationMs + MediaGalleryZoom::kFrameMs); }
};

TEST_F(ZoomTest, APinchKeepsItsZoomOnlyWhenLetGoAboveTheSnapAndShrinkingBackSnapsAtOnce) {
    struct Case {
        const char* what;
        std::vector<double> factors;
        bool release;
        bool snapsBeforeRelease;
        double settledScale;
        bool settledZoomed;
    } cases[] = {
        {"let go at 1.1x", {1.05, 1.1}, true, false, 1.0, false},
        {"let go at 1.2x", {1.1, 1.2}, true, false, 1.2, true},
        {"out to 1.5x, back under 1.08x", {1.5, 1.07}, false, true, 1.0, false},
        {"below the fitted size", {0.8}, false, true, 1.0, false},
        {"held at 1.3x, fingers down", {1.3}, false, false, 1.3, true},
    };
    for (const Case& c : cases) {
        zoom.reset();
        pinch(c.factors, c.release);
        if (c.snapsBeforeRelease) {
            EXPECT_TRUE(zoom.animating()) << c.what;
        }
        if (!c.release) zoom.endInteraction();
        settle();
        EXPECT_FALSE(zoom.animating()) << c.what;
        EXPECT_NEAR(zoom.scale(), c.settledScale, 1e-9) << c.what;
        EXPECT_EQ(zoom.zoomed(), c.settledZoomed) << c.what;
        if (!c.settledZoomed) {
            EXPECT_EQ(QPointF(zoom.x(), zoom.y()), QPointF(0, 0)) << c.what;
        }
    }
}

TEST_F(ZoomTest, ADoubleTapZoomsAroundTheTappedPointAndASecondOneFitsAgain) {
    zoom.doubleTap(200, 100);
    EXPECT_TRUE(zoom.animating());
    clock.clock.advance(100);
    EXPECT_GT(zoom.scale(), 1.0);
    EXPECT_LT(zoom.scale(), 2.5) << "under way";
    // Taken while the snap runs: nothing.
    zoom.wheel(120, 10, 10);
    zoom.doubleTap(5, 5);
    settle();
    EXPECT_DOUBLE_EQ(zoom.scale(), 2.5);
    EXPECT_TRUE(zoom.zoomed());
    // The tapped point is drawn where it was.
    EXPECT_DOUBLE_EQ(zoom.scale() * 200 + zoom.x(), 200);
    EXPECT_DOUBLE_EQ(zoom.scale() * 100 + zoom.y(), 100);

    zoom.doubleTap(50, 50);
    EXPECT_FALSE(zoom.zoomed()) << "cleared as the snap starts";
    settle();
    EXPECT_DOUBLE_EQ(zoom.scale(), 1.0);
    EXPECT_EQ(QPointF(zoom.x(), zoom.y()), QPointF(0, 0));
}

TEST_F(ZoomTest, TheWheelZoomsAroundTheCursorAndOnlyAZoomedPicturePans) {
    // Held in place at the fitted size: a drag does not move it.
    zoom.beginInteraction(100, 100);
    zoom.updateInteraction(1, 300, 100);
    zoom.endInteraction();
    EXPECT_EQ(QPointF(zoom.x(), zoom.y()), QPointF(0, 0));

    zoom.wheel(120, 400, 300);
    EXPECT_FALSE(zoom.animating());
    EXPECT_GT(zoom.scale(), 1.6);
    EXPECT_TRUE(zoom.zoomed());
    EXPECT_NEAR(zoom.scale() * 400 + zoom.x(), 400, 1e-9);
    const QPointF before(zoom.x(), zoom.y());
    zoom.beginInteraction(100, 100);
    zoom.updateInteraction(1, 160, 70);
    zoom.endInteraction();
    EXPECT_EQ(QPointF(zoom.x(), zoom.y()), before + QPointF(60, -30));

    // Turned back to near the fitted size it snaps; far out it stops at 5x.
    zoom.wheel(-120, 400, 300);
    EXPECT_TRUE(zoom.animating());
    settle();
    EXPECT_DOUBLE_EQ(zoom.scale(), 1.0);
    for (int i = 0; i < 10; ++i) zoom.wheel(120, 0, 0);
    EXPECT_DOUBLE_EQ(zoom.scale(), MediaGalleryZoom::kMaxScale);
}

}  // namespace
