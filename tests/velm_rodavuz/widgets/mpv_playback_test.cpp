#include "velm_rodavuz/screens/media/media_viewer.h"
#include "velm_rodavuz/widgets/mpv_player.h"
#include "velm_rodavuz/widgets/mpv_video_item.h"

#include "tests/support/event_wait.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clip.h"

#include <QColor>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>

#include <gtest/gtest.h>


using namespace velm;
using namespace velm::app;

namespace {

bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 60 && std::abs(a.green() - b.green()) < 60 && std::abs(a.blue() - b.blue()) < 60;
}

// Real playback needs an X display with OpenGL: scripts/xvfb-test runs this suite under
// Xvfb with Mesa's software renderer (ctest: VideoPlaybackUnderXvfb). The offscreen runs of
// the other suites skip it.
bool onDisplay() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

}  // namespace

// The support library's generated clip and the shared player, drawn by a surface in a
// shown window.
class VideoPlayback : public ::testing::Test {
protected:
    void SetUp() override {
        if (!onDisplay()) {
            if (qEnvironmentVariableIsSet("VELM_REQUIRE_XCB")) FAIL() << "no X display: " << qPrintable(QGuiApplication::platformName());
            GTEST_SKIP() << "needs an X display (scripts/xvfb-test)";
        }
        clip = dirs.file("clip.mp4");
        ASSERT_TRUE(test::writeClip(clip));
        window.resize(320, 240);
        video = new MpvVideoItem(window.contentItem());
        video->setSize(QSizeF(320, 240));
        player = MpvPlayer::shared();
        video->setPlayer(player);
        window.show();
    }
    void TearDown() override {
        if (video) video->setPlayer(nullptr);
    }

    test::TempDir dirs;
    QString clip;
    QQuickWindow window;
    MpvVideoItem* video = nullptr;
    MpvPlayer* player = nullptr;
};

TEST_F(VideoPlayback, TheSharedPlayerPlaysPausesSeeksAndStopsAGeneratedClip) {
    test::runTask(player->open(clip));
    EXPECT_TRUE(player->loaded());
    EXPECT_TRUE(player->paused()) << "opened without starting";
    player->play();
    ASSERT_TRUE(test::waitUntil([&] { return player->position() >= 500; }, 15000)) << player->position();
    EXPECT_NEAR(double(player->duration()), 2000.0, 100.0);
    ASSERT_TRUE(test::waitUntil([&] { return video->framesDrawn() > 3; }, 10000));

    player->pause();
    ASSERT_TRUE(test::waitUntil([&] { return player->paused(); }));
    const qint64 held = player->position();
    test::waitUntil([] { return false; }, 300);
    EXPECT_LE(std::abs(player->position() - held), 40) << "a paused player stands still";

    const QImage frame = window.grabWindow();
    EXPECT_TRUE(near(frame.pixelColor(60, 60), QColor(255, 0, 0))) << qPrintable(frame.pixelColor(60, 60).name());
    EXPECT_TRUE(near(frame.pixelColor(260, 60), QColor(0, 0, 255))) << qPrintable(frame.pixelColor(260, 60).name());
    EXPECT_TRUE(near(frame.pixelColor(160, 225), QColor(0, 255, 0))) << "the bottom strip stays at the bottom: "
                                                                    << qPrintable(frame.pixelColor(160, 225).name());

    player->seek(1500);
    ASSERT_TRUE(test::waitUntil([&] { return std::abs(player->position() - 1500) <= 80; }, 10000)) << player->position();
    player->setRate(2.0);
    ASSERT_TRUE(test::waitUntil([&] { return player->rate() == 2.0; }));
    player->stop();
    EXPECT_FALSE(player->loaded());

    // The full-screen page reuses the shared player, starts at rate 1 and stops it on back.
    MediaViewer& viewer = MediaViewer::instance();
    viewer.showVideo(clip, "0a1b2c3d-0000-4000-9000-000000000001");
    ASSERT_TRUE(test::waitUntil([&] { return viewer.videoReady(); }, 15000));
    EXPECT_EQ(viewer.player(), player);
    ASSERT_TRUE(test::waitUntil([&] { return player->rate() == 1.0 && !player->paused(); }));
    viewer.back();
    EXPECT_EQ(viewer.mode(), "");
    EXPECT_FALSE(player->loaded());

    // A file libmpv cannot play closes the page with its error and forgets the player.
    QFile bad(dirs.file("bad.mp4"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("not a video at all");
    bad.close();
    viewer.showVideo(dirs.file("bad.mp4"), "0a1b2c3d-0000-4000-9000-000000000002");
    ASSERT_TRUE(test::waitUntil([&] { return viewer.mode().isEmpty(); }, 15000));
    EXPECT_TRUE(viewer.notice().startsWith("Failed to load video: ")) << qPrintable(viewer.notice());
    EXPECT_FALSE(MpvPlayer::hasShared());
    video->setPlayer(nullptr);
}

// A clip that played to its end stays on its last picture, paused; play starts it over
// (unpausing libmpv there alone would stop again at once).
TEST_F(VideoPlayback, AClipPlayedToItsEndPlaysAgainFromItsStart) {
    test::runTask(player->open(clip));
    bool ended = false;
    QObject::connect(player, &MpvPlayer::endReached, player, [&] { ended = true; });
    player->seek(1500);
    player->play();
    ASSERT_TRUE(test::waitUntil([&] { return ended && player->paused(); }, 15000)) << player->position();
    EXPECT_TRUE(player->loaded()) << "the file stays open at its end";

    player->togglePause();
    ASSERT_TRUE(test::waitUntil([&] { return !player->paused() && player->position() < 1000; }, 10000))
        << "paused " << player->paused() << " at " << player->position();
    const qint64 from = player->position();
    ASSERT_TRUE(test::waitUntil([&] { return player->position() >= from + 300; }, 10000)) << player->position();
    EXPECT_FALSE(player->paused());
    player->stop();
}

// A web address reaches libmpv as it is; a local path as its file URL, so a name with a
// space, "#" or "%" stays one file name.
TEST(MpvAddress, WebAddressesPassUnchangedAndLocalPathsBecomeFileUrls) {
    struct Case {
        QString given, address;
    };
    for (const Case& c : {Case{"https://cdn.example.org/v/clip.mp4?t=1", "https://cdn.example.org/v/clip.mp4?t=1"},
                          Case{"HTTP://example.org/a.mp4", "HTTP://example.org/a.mp4"},
                          Case{"/home/ann/velm/media/clip.mp4", "file:///home/ann/velm/media/clip.mp4"},
                          Case{"/home/ann/my clip#2 100%.mp4", "file:///home/ann/my%20clip%232%20100%25.mp4"}})
        EXPECT_EQ(mpvAddress(c.given), c.address) << c.given.toStdString();
}
