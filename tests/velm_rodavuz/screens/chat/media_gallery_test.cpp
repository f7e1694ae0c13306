// The gallery's pages: a video plays in its page as soon as the page shows and stops when
// it leaves, in one shared player; a tap or drag over a video plays, pauses, shows the bars
// or pages; the image editor's copy is what the gallery then shows, shares and forwards.
#include "tests/support/event_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_rodavuz/support/fake_gallery_player.h"
#include "velm_rodavuz/screens/chat/media_gallery.h"
#include "velm_rodavuz/screens/chat/media_gallery_zoom.h"

#include <QFile>
#include <QUrl>

#include <gtest/gtest.h>


using namespace velm;
using namespace velm::app;

namespace {

struct MediaGalleryTest : ::testing::Test {
    test::FakeClockScope clock;
    test::TempDir dirs;
    test::LogCapture logs;
    test::FakeGalleryPlayer video;
    QStringList edits;
    std::optional<QString> editAnswer;
    QStringList shared;
    QStringList forwarded;
    std::unique_ptr<MediaGallery> gallery;

    MediaGalleryTest() {
        MediaGalleryServices s;
        s.video = video.seam();
        s.edit = [this](QString path) -> QCoro::Task<std::optional<QString>> {
            edits << QFileInfo(path).fileName();
            co_await core::sleep(50);
            co_return editAnswer;
        };
        gallery = std::make_unique<MediaGallery>(std::move(s));
    }

    MediaItem item(const QString& name, bool isVideo) {
        const QString path = dirs.file(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
        MediaItem i;
        i.messageId = QStringLiteral("m-") + name;
        i.path = path;
        i.isVideo = isVideo;
        return i;
    }
    void show(std::vector<MediaItem> items, int start, bool forwards = true) {
        MediaGallery::Opening o;
        if (forwards)
            o.forward = [this](const QString& id, const QString& image) { forwarded << id + QLatin1Char('|') + QFileInfo(image).fileName(); };
        o.shareFile = [this](const QString& path) {
            shared << QFileInfo(path).fileName();
            return true;
        };
        gallery->showItems(std::move(items), start, std::move(o));
    }
    QStringList takeCalls() { return video.take(); }
};

TEST_F(MediaGalleryTest, AVideoPlaysAsItsPageShowsAndStopsWhenItLeavesInOneSharedPlayer) {
    show({item("a.jpg", false), item("one.mp4", true), item("two.mp4", true)}, 1);
    EXPECT_EQ(takeCalls(), QStringList{"open one.mp4"}) << "opened at a video, it starts at once";
    EXPECT_TRUE(logs.contains("GALLERY_DEBUG: Creating new shared Player"));
    EXPECT_FALSE(gallery->videoReady());
    EXPECT_EQ(gallery->player(), &video) << "bound while it opens";
    clock.clock.advance(100);
    EXPECT_EQ(takeCalls(), QStringList{"play"});
    EXPECT_TRUE(gallery->videoReady());

    // From a video to a video: the first stops, then the second opens in the same player.
    gallery->setIndex(2);
    EXPECT_EQ(takeCalls(), (QStringList{"stop", "open two.mp4"}));
    EXPECT_FALSE(gallery->videoReady());
    EXPECT_TRUE(logs.contains("SAVE_DIAG: _onPageChanged from=1(msg=m-one.mp4,video=true) to=2(msg=m-two.mp4,video=true)"));
    // Left for a picture before it opened: it is stopped and never plays.
    gallery->setIndex(0);
    clock.clock.advance(100);
    EXPECT_EQ(takeCalls(), QStringList{"stop"});
    EXPECT_FALSE(gallery->videoReady());
    EXPECT_EQ(gallery->player(), nullptr);
    EXPECT_EQ(logs.lines().filter("Creating new shared Player").size(), 1);

    gallery->setIndex(1);
    clock.clock.advance(100);
    takeCalls();
    gallery->close();
    EXPECT_EQ(takeCalls(), QStringList{"stop"}) << "closing stops the player and keeps it";
    EXPECT_TRUE(video.made);
}

TEST_F(MediaGalleryTest, AVideoThatCannotOpenStaysLoadingAndTheNextOneMakesANewPlayer) {
    show({item("broken.mp4", true), item("fine.mp4", true)}, 0);
    clock.clock.advance(100);
    EXPECT_EQ(takeCalls(), (QStringList{"open broken.mp4", "destroy"}));
    EXPECT_FALSE(gallery->videoReady());
    EXPECT_TRUE(logs.contains("GALLERY_DEBUG: Error initializing video: no demuxer"));
    gallery->setIndex(1);
    clock.clock.advance(100);
    EXPECT_EQ(takeCalls(), (QStringList{"open fine.mp4", "play"})) << "nothing left to stop";
    EXPECT_TRUE(gallery->videoReady());
    EXPECT_EQ(logs.lines().filter("Creating new shared Player").size(), 2);
}

TEST_F(MediaGalleryTest, ATapNearTheVideosCentrePlaysOrPausesAndADragPagesByAQuarterOrAFling) {
    show({item("a.jpg", false), item("one.mp4", true), item("b.jpg", false)}, 1);
    clock.clock.advance(100);
    takeCalls();
    // A page 1000 x 1000: the picture's centre stands at (500, 460), above the bottom bar.
    struct Tap {
        double x, y;
        bool plays;
    } taps[] = {{550, 460, true}, {570, 460, false}, {500, 390, false}, {441, 519, true}};
    for (const Tap& t : taps) {
        const bool barsBefore = gallery->barsVisible();
        gallery->videoTap(t.x, t.y, 1000, 1000);
        EXPECT_EQ(takeCalls(), t.plays ? QStringList{"toggle"} : QStringList{}) << t.x << "," << t.y;
        EXPECT_EQ(gallery->barsVisible(), t.plays ? barsBefore : !barsBefore) << t.x << "," << t.y;
    }
    struct Drag {
        double dx, velocity;
        int page;
    } drags[] = {{-260, 0, 2}, {-200, -800, 2}, {-200, -300, 1}, {250, 0, 0}, {100, 900, 0}, {0, 0, 1}};
    for (const Drag& d : drags) EXPECT_EQ(gallery->videoDragTarget(d.dx, d.velocity, 1000), d.page) << d.dx << "," << d.velocity;
    EXPECT_EQ(gallery->videoDragTarget(-600, 0, 0), 1) << "no width, no paging";

    // A page change shows the bars again and puts a zoomed picture back to its fitted size.
    gallery->setIndex(2);
    gallery->zoom().wheel(240, 10, 10);
    ASSERT_TRUE(gallery->zoom().zoomed());
    gallery->toggleBars();
    gallery->setIndex(0);
    EXPECT_TRUE(gallery->barsVisible());
    EXPECT_FALSE(gallery->zoom().zoomed());
    EXPECT_DOUBLE_EQ(gallery->zoom().scale(), 1.0);
}

TEST_F(MediaGalleryTest, AnEditedCopyIsWhatThePageShowsSharesAndForwardsUntilTheGalleryCloses) {
    const MediaItem photo = item("photo.jpg", false);
    const MediaItem clip = item("clip.mp4", true);
    const QString copy = item("edited-1.jpg", false).path;
    show({photo, clip}, 0);
    ASSERT_TRUE(gallery->canEdit());

    // Answered nothing: unchanged.
    gallery->editCurrent();
    clock.clock.advance(50);
    EXPECT_EQ(gallery->editRevision(), 0);
    EXPECT_EQ(gallery->displayPath(photo), photo.path);

    editAnswer = copy;
    gallery->editCurrent();
    clock.clock.advance(50);
    EXPECT_EQ(gallery->editRevision(), 1);
    EXPECT_EQ(gallery->sourceAt(0), QUrl::fromLocalFile(copy).toString());
    gallery->shareCurrent();
    gallery->forwardCurrent();
    EXPECT_EQ(shared, QStringList{"edited-1.jpg"});
    EXPECT_EQ(forwarded, QStringList{"m-photo.jpg|edited-1.jpg"});
    // Editing again starts from the edited copy.
    gallery->editCurrent();
    clock.clock.advance(50);
    EXPECT_EQ(edits, (QStringList{"photo.jpg", "photo.jpg", "edited-1.jpg"}));

    // A video has no Edit.
    gallery->setIndex(1);
    EXPECT_FALSE(gallery->canEdit());
    gallery->editCurrent();
    EXPECT_EQ(edits.size(), 3);

    // Closed while the editor is up: its answer lands nowhere.
    gallery->setIndex(0);
    gallery->editCurrent();
    gallery->close();
    clock.clock.advance(50);
    show({photo, clip}, 0);
    EXPECT_EQ(gallery->sourceAt(0), QUrl::fromLocalFile(photo.path).toString()) << "opened again: the message's own file";
}

// Opened by a page that forwards nothing, the gallery offers no Forward; one that forwards
// hands the shown item on.
TEST_F(MediaGalleryTest, ForwardIsOfferedOnlyWhenTheOpenerForwards) {
    show({item("a.png", false)}, 0, false);
    EXPECT_FALSE(gallery->canForward());
    gallery->forwardCurrent();
    EXPECT_TRUE(forwarded.isEmpty());
    show({item("a.png", false)}, 0);
    EXPECT_TRUE(gallery->canForward());
    gallery->forwardCurrent();
    EXPECT_EQ(forwarded, QStringList{"m-a.png|a.png"});
    gallery->close();
    EXPECT_FALSE(gallery->canForward());
}

}  // namespace
