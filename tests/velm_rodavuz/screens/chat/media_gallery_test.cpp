// The gallery's pages: a video plays in its page as soon as the page shows and stops when
// it leaves, in one shared player; a tap or drag over a video plays, pauses, shows the bars
// or pages; the image editor's copy is what the gallery then shows, shares and forwards.
#include "core/completer.h"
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

using HeldWindow = std::shared_ptr<core::Completer<std::optional<chat::MediaWindow>>>;
using HeldPage = std::shared_ptr<core::Completer<chat::MediaWindow>>;

// The handle is taken by value, so the coroutine frame shares ownership of the completer while it
// is suspended. A test that calls fail() on it makes the co_await throw, which passes the error on
// to whoever awaits this read.
QCoro::Task<std::optional<chat::MediaWindow>> heldWindow(HeldWindow answer) {
    std::optional<chat::MediaWindow> window = co_await answer->wait();
    co_return window;
}
QCoro::Task<chat::MediaWindow> heldPage(HeldPage answer) {
    chat::MediaWindow page = co_await answer->wait();
    co_return page;
}

// The gallery is declared last and so destroyed first: its callbacks hold this fixture's address
// and reach the player and the lists, which must still exist then.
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
        // The file name is recorded at the call, but the answer comes 50 ms of fake time later.
        // editAnswer is read after that wait, so the value that counts is the one set when the
        // clock is advanced. The closure must outlive the wait, because the resumed body still
        // reads its capture.
        s.edit = [this](QString path) -> QCoro::Task<std::optional<QString>> {
            edits << QFileInfo(path).fileName();
            co_await core::sleep(50);
            co_return editAnswer;
        };
        gallery = std::make_unique<MediaGallery>(std::move(s));
    }

    // Writes a real one-byte file, so the path exists on disk. The id follows from the name, as in
    // "a.jpg" giving "m-a.jpg", so the same name twice gives the same id and file.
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
    // With forwards false the forward callback stays empty. Otherwise each forward is recorded as
    // id, bar, file name, for example "m-a.png|a.png".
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
    // Taking the calls also empties the record, so each expectation lists just what happened since
    // the previous take.
    QStringList takeCalls() { return video.take(); }
};

TEST_F(MediaGalleryTest, AVideoPlaysAsItsPageShowsAndStopsWhenItLeavesInOneSharedPlayer) {
    show({item("a.jpg", false), item("one.mp4", true), item("two.mp4", true)}, 1);
    EXPECT_EQ(takeCalls(), QStringList{"open one.mp4"}) << "opened at a video, it starts at once";
    EXPECT_TRUE(logs.contains("GALLERY_DEBUG: Creating new shared Player"));
    EXPECT_FALSE(gallery->videoReady());
    EXPECT_EQ(gallery->player(), &video) << "bound while it opens";
    // The open finishes only when the clock moves, which is why "play" is missing from the first
    // take and the video is not ready until now.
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
    // The open of two.mp4 is still pending when the page changes. Advancing the clock gives it the
    // chance to finish late, and a "play" after the "stop" would show up here.
    clock.clock.advance(100);
    EXPECT_EQ(takeCalls(), QStringList{"stop"});
    EXPECT_FALSE(gallery->videoReady());
    EXPECT_EQ(gallery->player(), nullptr);
    EXPECT_EQ(logs.lines().filter("Creating new shared Player").size(), 1);

    // A playing video is needed for close() to have something to stop; its open and play calls are
    // thrown away first.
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
    // A player whose open failed is destroyed rather than stopped, so the next video cannot reuse
    // it. That is why the creation line is counted twice at the end of this test, against once for
    // two videos that share a player.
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
    // The offsets are measured per axis, not as a distance: (441, 519) is 59 away on both axes,
    // about 83 in a straight line, and still plays, while 70 on a single axis does not. A tap
    // outside that square flips the bars instead, and their state carries over from row to row, so
    // it is read before each tap.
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
    // The target is only computed, so every row starts from page 1. At width 1000 a quarter is
    // 250: -260 reaches page 2 and exactly 250 reaches page 0. A shorter drag needs speed: -200
    // pages at -800 but stays at -300.
    for (const Drag& d : drags) EXPECT_EQ(gallery->videoDragTarget(d.dx, d.velocity, 1000), d.page) << d.dx << "," << d.velocity;
    // A quarter of zero width is zero, so without a special case this drag would count as far
    // enough.
    EXPECT_EQ(gallery->videoDragTarget(-600, 0, 0), 1) << "no width, no paging";

    // A page change shows the bars again and puts a zoomed picture back to its fitted size.
    gallery->setIndex(2);
    gallery->zoom().wheel(240, 10, 10);
    // If the wheel had not zoomed, the checks for the fitted size below would pass without proving
    // anything.
    ASSERT_TRUE(gallery->zoom().zoomed());
    // Hides the bars, so that finding them visible after the page change means something.
    gallery->toggleBars();
    gallery->setIndex(0);
    EXPECT_TRUE(gallery->barsVisible());
    EXPECT_FALSE(gallery->zoom().zoomed());
    EXPECT_DOUBLE_EQ(gallery->zoom().scale(), 1.0);
}

TEST_F(MediaGalleryTest, AnEditedCopyIsWhatThePageShowsSharesAndForwardsUntilTheGalleryCloses) {
    const MediaItem photo = item("photo.jpg", false);
    const MediaItem clip = item("clip.mp4", true);
    // Only the path is used; the copy is never one of the gallery's own items.
    const QString copy = item("edited-1.jpg", false).path;
    show({photo, clip}, 0);
    ASSERT_TRUE(gallery->canEdit());

    // Answered nothing: unchanged.
    gallery->editCurrent();
    // editAnswer is still empty here. The editor was opened all the same, which is why photo.jpg
    // stands twice in the list of edits further down.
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
    // The forward keeps the original message's id and only the file is replaced.
    EXPECT_EQ(forwarded, QStringList{"m-photo.jpg|edited-1.jpg"});
    // Editing again starts from the edited copy.
    gallery->editCurrent();
    clock.clock.advance(50);
    EXPECT_EQ(edits, (QStringList{"photo.jpg", "photo.jpg", "edited-1.jpg"}));

    // A video has no Edit.
    gallery->setIndex(1);
    EXPECT_FALSE(gallery->canEdit());
    // Called directly despite canEdit() being false, it must not reach the editor: the count stays
    // at the three edits made on the photo.
    gallery->editCurrent();
    EXPECT_EQ(edits.size(), 3);

    // Closed while the editor is up: its answer lands nowhere.
    gallery->setIndex(0);
    gallery->editCurrent();
    gallery->close();
    // The editor now answers with the copy, after the close. The check that follows covers two
    // things: this late answer is dropped, and the copy taken before the close is forgotten too.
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
    // Opened again without a close in between, the new opening's callbacks replace the earlier
    // ones.
    show({item("a.png", false)}, 0);
    EXPECT_TRUE(gallery->canForward());
    gallery->forwardCurrent();
    EXPECT_EQ(forwarded, QStringList{"m-a.png|a.png"});
    gallery->close();
    EXPECT_FALSE(gallery->canForward());
}

// The reads answer on a later turn (a worker's): an answer for a gallery closed or opened on
// another picture meanwhile lands nowhere; a failed opening says so; a failed page leaves
// what is shown, and the next page change near that end asks again.
TEST_F(MediaGalleryTest, ReadsAnsweredLateLandOnlyInTheOpeningThatAskedForThem) {
    // Each read is kept here with its completer, so the test picks when and in which order they
    // answer. Both lists are declared before the gallery and outlive it, as its callbacks refer to
    // them.
    std::vector<std::pair<QString, HeldWindow>> arounds;
    std::vector<std::pair<bool, HeldPage>> pages;
    MediaGalleryServices s;
    s.video = video.seam();
    s.resolve = [this](const QString& stored) { return dirs.file(stored); };
    s.around = [&](std::shared_ptr<chat::ChatSession>, QString, QString messageId) {
        arounds.emplace_back(messageId, std::make_shared<core::Completer<std::optional<chat::MediaWindow>>>());
        return heldWindow(arounds.back().second);
    };
    s.beyond = [&](std::shared_ptr<chat::ChatSession>, QString, chat::InstantPlace, bool newer) {
        // The flag kept with each request tells the direction: true asks for newer rows, false for
        // older ones.
        pages.emplace_back(newer, std::make_shared<core::Completer<chat::MediaWindow>>());
        return heldPage(pages.back().second);
    };
    // A gallery of its own, since the fixture's one is built without the reads for message
    // windows.
    MediaGallery held(std::move(s));
    const auto row = [](int n) {
        chat::Message m;
        m.id = QStringLiteral("m%1").arg(n);
        m.conversationId = QStringLiteral("c1");
        m.type = QStringLiteral("image");
        m.mediaPath = QStringLiteral("%1.jpg").arg(n);
        return m;
    };
    // The two flags say whether more rows exist beyond each end of the window.
    const auto window = [&](std::vector<int> ns, bool older, bool newer) {
        chat::MediaWindow w;
        for (int n : ns) w.rows.push_back(row(n));
        w.hasOlder = older;
        w.hasNewer = newer;
        return w;
    };
    const auto openAt = [&](int n) {
        MediaGallery::Opening o;
        o.conversationId = QStringLiteral("c1");
        o.messageId = QStringLiteral("m%1").arg(n);
        held.open(std::move(o));
    };
    const auto ids = [&] {
        QStringList out;
        for (const MediaItem& i : held.items()) out << i.messageId;
        return out;
    };

    openAt(5);
    EXPECT_EQ(held.state(), QStringLiteral("loading"));
    held.close();
    arounds.back().second->complete(window({4, 5, 6}, false, false));
    EXPECT_EQ(held.state(), QStringLiteral("closed")) << "closed while it read";

    openAt(5);
    openAt(9);
    // Requests are numbered across the whole test: 0 was the closed opening, 1 is the one at m5, 2
    // the one at m9. The newer is answered first, so the older answer arrives with a window
    // already shown and must not replace it.
    arounds[2].second->complete(window({8, 9}, true, false));
    arounds[1].second->complete(window({4, 5, 6}, false, false));
    EXPECT_EQ(held.state(), QStringLiteral("viewer"));
    EXPECT_EQ(ids(), (QStringList{"m8", "m9"})) << "the first opening's late answer is dropped";
    EXPECT_EQ(held.index(), 1);
    // The window has older rows but no newer ones, so just one page is asked for. The assertion
    // stops the test before pages[0] is touched if none was.
    ASSERT_EQ(pages.size(), 1u) << "within reach of the oldest held";
    EXPECT_FALSE(pages[0].first);

    pages[0].second->fail(std::make_exception_ptr(std::runtime_error("disk I/O error")));
    EXPECT_EQ(ids(), (QStringList{"m8", "m9"}));
    EXPECT_TRUE(logs.contains("Media gallery load failed: disk I/O error"));
    held.setIndex(0);
    ASSERT_EQ(pages.size(), 2u) << "asked again";
    pages[1].second->complete(window({6, 7}, false, true));
    EXPECT_EQ(ids(), (QStringList{"m6", "m7", "m8", "m9"}));
    // m8 was at index 0, and two rows put in front of it move it to 2. Keeping the index unchanged
    // would have jumped to m6.
    EXPECT_EQ(held.index(), 2) << "still on the picture shown";
    held.setIndex(0);
    // The last page said that no older rows remain, so reaching the first item asks for nothing.
    EXPECT_EQ(pages.size(), 2u) << "nothing older";

    openAt(3);
    arounds.back().second->fail(std::make_exception_ptr(std::runtime_error("NoChatSession")));
    // Unlike a failed page, which keeps the items on screen, a failed opening changes the state.
    EXPECT_EQ(held.state(), QStringLiteral("failed"));
    EXPECT_TRUE(logs.contains("Media gallery load failed: NoChatSession"));
}

}  // namespace
