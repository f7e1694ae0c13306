/*
 * Checks what picture and video bubbles show for a message and what their taps set off. The layout
 * and state rules are tested as plain functions against tables; then come the file of remembered
 * picture sizes, the resend paths, the bubble view models and the hooks that pass taps to the
 * download manager. Much of this works through objects installed for the whole process, such as
 * the clock, the transfer hooks, the frame scheduler and the size cache's file, so tests install
 * their own and take them out again. Timed steps run on a fake clock, and message ids matter
 * because sizes, thumbnails and view-once requests are remembered by id.
 */
#include "velm_chat/database/chat_session.h"
#include "velm_rodavuz/screens/chat/bubbles/media_bubble_files.h"
#include "velm_rodavuz/screens/chat/bubbles/media_bubble_rules.h"
#include "velm_rodavuz/screens/chat/bubbles/media_download_failure_label.h"
#include "velm_rodavuz/screens/chat/bubbles/media_item_view_model.h"
#include "velm_rodavuz/screens/chat/bubbles/media_resend.h"
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/bubbles/service_media_transfer_hooks.h"
#include "velm_rodavuz/screens/chat/bubbles/video_thumbnail_memo.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/services/persistent_image_dimensions_cache.h"

#include "core/date_time.h"
#include "core/provider_scope.h"
#include "tests/support/fake_clock.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/database/signed_in_scope.h"
#include "velm_chat/services/transfer/background_download_manager.h"
#include "velm_chat/services/transfer/media_path_resolver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

using namespace velm;
using namespace velm::app;
namespace rules = velm::app::media_bubble_rules;

namespace {
// Of UUID form, which the lookup of cached videos and thumbnails asks for.
const QString kId = "0a1b2c3d-0000-4000-9000-000000000001";

// A row without media path or transfer state; tests add what they need. The id is the same each
// time, so a test that touches something remembered per message sets its own.
chat::Message mediaRow(const QString& type, const QString& status) {
    chat::Message m;
    m.id = kId;
    m.conversationId = "00000000-0000-4000-9000-0000000000ff";
    // Stays the same for incoming rows too; the tests tell whose a row is through isMe.
    m.senderId = "me";
    m.type = type;
    m.status = status;
    m.reactions = "{}";
    m.createdAt = core::DateTime::local(2025, 3, 7, 9, 5, 4);
    return m;
}

// The default path is a local file. Cases for media not yet fetched pass a remote address instead.
rules::MediaRowFacts facts(bool isMe, const QString& status, std::optional<QString> upload, std::optional<QString> download,
                           const QString& path = "/support/cached_images/a.jpg", const QString& id = kId) {
    return rules::MediaRowFacts{id, isMe, status, std::move(upload), std::move(download), path};
}

void writeImage(const QString& path, int w, int h) {
    // QImage::save does not create missing folders.
    QDir().mkpath(QFileInfo(path).path());
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::red);
    // The format is given, so PNG data is written whatever the file's ending. A failure leaves
    // this helper only, not the calling test.
    ASSERT_TRUE(image.save(path, "PNG"));
}

// Scripted transfer services: each call is counted; the insert-only retry and the sends
// wait until the test lets them answer.
class ScriptedHooks final : public MediaTransferHooks {
public:
    // Installed for as long as the object lives. The destructor leaves no hooks installed rather
    // than putting earlier ones back, so two of these must not overlap.
    ScriptedHooks() { MediaTransferHooks::install(this); }
    ~ScriptedHooks() override { MediaTransferHooks::install(nullptr); }

    void clearCancelledFlag(QString id) override { calls << "clear:" + id; }
    QCoro::Task<bool> retryInsertOnly(QString id) override {
        // Noted before the wait, so the list shows an attempt as soon as it has started.
        calls << "insertOnly:" + id;
        // The wait keeps an attempt in flight, which gives a test the time to tap again or change
        // the session.
        co_await core::sleep(100);
        co_return insertOnlyAnswer;
    }
    void resetUploadStatus(QString id) override { calls << "reset:" + id; }
    QCoro::Task<bool> sendMedia(MediaSendRequest r) override {
        // Kind, id and caption go into one entry, so a send of the wrong message or with a lost
        // caption shows up in the comparison.
        calls << QString(r.isVideo ? "sendVideo:" : "sendImage:") + r.messageId + ":" + r.content;
        co_await core::sleep(100);
        co_return true;
    }
    QCoro::Task<> retryDownload(QString id) override {
        calls << "retryDownload:" + id;
        co_return;
    }
    QCoro::Task<> cancelDownload(QString id) override {
        calls << "cancelDownload:" + id;
        co_return;
    }
    QCoro::Task<> cancelUpload(QString id) override {
        calls << "cancelUpload:" + id;
        co_return;
    }

    QStringList calls;
    // False lets the attempt go on to the full send; true ends it after the insert.
    bool insertOnlyAnswer = false;
};
}  // namespace

TEST(MediaBubbleRules, FailureTitlesSizesAndLabels) {
    struct Title { std::optional<QString> error; QString title; };
    // Case does not matter, and both a missing and an empty error get the general title.
    const Title titles[] = {
        {std::nullopt, "Download failed"},
        {"", "Download failed"},
        {"Media EXPIRED — ask the sender to send it again", "Expired — ask sender to resend"},
        {"media expired after decrypt attempt", "Expired — ask sender to resend"},  // expiry first
        {"Decryption failed: bad tag", "Could not unlock media"},
        {"could not DECRYPT", "Could not unlock media"},
        {"socket closed", "Download failed"},
    };
    for (const Title& t : titles) EXPECT_EQ(mediaDownloadFailureTitle(t.error), t.title) << t.title.toStdString();

    struct Fit { qreal aspect, w, h; QSizeF size; };
    // The width is tried first: 280 / (4/3) = 210 fits under 350. For 1:2 the height would be 560,
    // so the height limits instead and the width becomes 350 * 0.5 = 175. An aspect of zero,
    // infinity or NaN gives the whole box.
    const Fit fits[] = {
        {4000.0 / 3000, 280, 350, {280, 210}},
        {1000.0 / 2000, 280, 350, {175, 350}},
        {4000.0 / 3000, 102, 102, {102, 76.5}},
        {1000.0 / 2000, 102, 102, {51, 102}},
        {0, 280, 350, {280, 350}},
        {std::numeric_limits<qreal>::infinity(), 280, 350, {280, 350}},
        {std::nan(""), 280, 350, {280, 350}},
    };
    // QSizeF compares with a small tolerance, so the computed sides need not match to the last
    // bit.
    for (const Fit& f : fits) EXPECT_EQ(rules::sizeForAspectInBox(f.aspect, f.w, f.h), f.size) << f.aspect;
    // A 16:9 box: 280 * 9 / 16 = 157.5, and for the tile of a group 102 * 9 / 16 = 57.375.
    EXPECT_EQ(rules::defaultImageSize(false), QSizeF(280, 157.5));
    EXPECT_EQ(rules::defaultImageSize(true), QSizeF(102, 57.375));

    EXPECT_EQ(rules::formatFileSize(1023), "1023 B");
    // Steps of 1024: 1536 / 1024 = 1.5. Plain bytes have no decimal place.
    EXPECT_EQ(rules::formatFileSize(1536), "1.5 KB");
    EXPECT_EQ(rules::formatFileSize(1048576), "1.0 MB");
    EXPECT_EQ(rules::formatVideoDuration(5000), "00:05");
    // 3725 s = 3600 + 120 + 5. The hours appear from one full hour on; below that there are just
    // minutes and seconds.
    EXPECT_EQ(rules::formatVideoDuration(3725000), "01:02:05");
    EXPECT_EQ(rules::formatVideoDuration(3600000), "01:00:00");
    // Started seconds are cut off, not rounded up to 01:00.
    EXPECT_EQ(rules::formatVideoDuration(59999), "00:59");

    // The upload's own state goes before the message status, which decides when there is none. The
    // share is rounded, 0.456 to 46%.
    EXPECT_EQ(rules::uploadStatusText(QString("uploading"), "sending", 0.456), "Uploading 46%...");
    EXPECT_EQ(rules::uploadStatusText(QString("pending"), "sending", 0.1), "Preparing...");
    EXPECT_EQ(rules::uploadStatusText(QString("completed"), "sending", 1), "Uploaded");
    EXPECT_EQ(rules::uploadStatusText(std::nullopt, "sending", 0.2), "Sending 20%...");
    EXPECT_EQ(rules::uploadStatusText(std::nullopt, "pending", 0.2), "Sending...");
    EXPECT_EQ(rules::clampedProgress(1.4), 1.0);
    EXPECT_EQ(rules::clampedProgress(-0.3), 0.0);
    // A missing progress counts as none done.
    EXPECT_EQ(rules::clampedProgress(std::nullopt), 0.0);
}

TEST(MediaBubbleRules, VideoDimensionsAndGridTiles) {
    EXPECT_EQ(rules::parseVideoDimensions(QString(R"({"width":1920,"height":1080})"))->value("width"), 1920);
    // A fraction, an array, broken JSON and a number written as text are refused, so callers get
    // either whole numbers or nothing.
    for (const QString bad : {R"({"width":1920.5,"height":1080})", "[1,2]", "{", R"({"width":"1920"})"})
        EXPECT_FALSE(rules::parseVideoDimensions(bad)) << bad.toStdString();
    EXPECT_FALSE(rules::parseVideoDimensions(std::nullopt));
    // A width of zero gives no usable shape, so the tile is the same as for a video without
    // dimensions.
    EXPECT_EQ(rules::groupedVideoTileSize(rules::parseVideoDimensions(QString(R"({"width":0,"height":720})"))),
              QSizeF(102, 57.375));
    // 720 / 1280 = 0.5625. The height limits at 102, and 102 * 0.5625 = 57.375.
    EXPECT_EQ(rules::groupedVideoTileSize(rules::parseVideoDimensions(QString(R"({"width":720,"height":1280})"))),
              QSizeF(57.375, 102));
    EXPECT_EQ(rules::groupedVideoTileSize(std::nullopt), QSizeF(102, 57.375));
}

// What the box of each transfer state shows, for images and for videos.
TEST(MediaBubbleRules, TheOverlayFollowsTheRowsTransferState) {
    using IC = rules::ImageContent;
    using VO = rules::VideoOverlay;
    const QString remote = "https://storage.example/x.jpg";
    struct Case { rules::MediaRowFacts row; IC image; VO video; };
    // Own rows come first. A row that is still sending shows the upload even when that has
    // completed, and so does a "temp_" id without an upload state. A failed message without an
    // upload state shows a failed send as a picture but can be played as a video. For incoming
    // rows the path counts too: a completed download that still has a remote path leaves the
    // picture on the spinner.
    const Case cases[] = {
        {facts(true, "sending", QString("uploading"), {}), IC::upload, VO::upload},
        {facts(true, "sending", QString("completed"), {}), IC::upload, VO::upload},
        {facts(true, "sent", QString("cancelled"), {}), IC::failedSend, VO::retryUpload},
        {facts(true, "failed", std::nullopt, {}), IC::failedSend, VO::play},
        {facts(true, "sent", std::nullopt, {}, "", "temp_17"), IC::upload, VO::upload},
        {facts(true, "read", QString("completed"), {}), IC::loaded, VO::play},
        {facts(true, "sending", QString("paused"), {}), IC::upload, VO::upload},
        {facts(false, "sent", {}, QString("downloading"), remote), IC::downloading, VO::downloadProgress},
        {facts(false, "sent", {}, QString("pending"), remote), IC::manualDownload, VO::downloadButton},
        {facts(false, "sent", {}, std::nullopt, remote), IC::manualDownload, VO::downloadButton},
        {facts(false, "sent", {}, QString("failed"), remote), IC::failedDownload, VO::failed},
        {facts(false, "sent", {}, QString("cancelled"), remote), IC::failedDownload, VO::failed},
        {facts(false, "sent", {}, QString("completed")), IC::loaded, VO::play},
        {facts(false, "sent", {}, QString("completed"), remote), IC::spinner, VO::play},
        {facts(false, "sent", {}, QString("paused"), remote), IC::spinner, VO::none},
        {facts(false, "sent", {}, std::nullopt, ""), IC::spinner, VO::play},
    };
    // The cases have no names, so the index tells which one failed.
    int i = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(rules::imageContent(c.row), c.image) << "case " << i;
        EXPECT_EQ(rules::videoOverlay(c.row), c.video) << "case " << i;
        ++i;
    }
    EXPECT_TRUE(rules::showsMobileDataHint(facts(false, "sent", {}, QString("pending"), remote)));
    // The same download button as for a pending row, but without a stored state there is no hint.
    EXPECT_FALSE(rules::showsMobileDataHint(facts(false, "sent", {}, std::nullopt, remote)));
    // The video's size badge: own only after a failure, incoming while not downloaded.
    EXPECT_TRUE(rules::videoShowsSizeBadge(facts(true, "sent", QString("failed"), {}), std::nullopt));
    EXPECT_FALSE(rules::videoShowsSizeBadge(facts(true, "read", QString("completed"), {}), 1000));
    EXPECT_TRUE(rules::videoShowsSizeBadge(facts(false, "sent", {}, std::nullopt, remote), 1000));
    // An incoming video needs a known size for its badge; the own failed upload above shows it
    // without one.
    EXPECT_FALSE(rules::videoShowsSizeBadge(facts(false, "sent", {}, std::nullopt, remote), std::nullopt));
    EXPECT_FALSE(rules::videoShowsSizeBadge(facts(false, "sent", {}, QString("paused"), remote), 1000));
}

// Gives the cache a fake clock and a file in a temporary folder. Tests bind the cache themselves,
// because what happens before the binding is tested as well.
class PersistentImageDimensionsCacheTest : public ::testing::Test {
protected:
    PersistentImageDimensionsCacheTest() { core::Clock::install(&clock); }
    ~PersistentImageDimensionsCacheTest() override {
        // The cache lives as long as the process, so it lets go of the temporary file while the
        // clock that timed its writes is still installed.
        PersistentImageDimensionsCache::bindForTests(QString());
        core::Clock::install(nullptr);
    }
    QJsonObject written() {
        QFile f(file);
        // A file that is missing gives an empty object, so the checks on it fail with a plain
        // message.
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QJsonDocument::fromJson(f.readAll()).object();
    }
    test::TempDir dir;
    test::FakeClock clock;
    // Initialised from the folder, which therefore has to be declared above it.
    QString file = dir.file("image_intrinsic_dimensions.json");
};

TEST_F(PersistentImageDimensionsCacheTest, RecordsDebouncesTrimsAndReadsBack) {
    // An empty path leaves the cache without a file.
    PersistentImageDimensionsCache::bindForTests(QString());
    PersistentImageDimensionsCache::recordIntrinsic("a", 10, 10);
    EXPECT_FALSE(PersistentImageDimensionsCache::intrinsicSizeFor("a")) << "nothing before the file is bound";

    PersistentImageDimensionsCache::bindForTests(file);
    for (int i = 0; i < 20; ++i) {
        PersistentImageDimensionsCache::recordIntrinsic("m" + QString::number(i), 100 + i, 50);
        clock.advance(20);
    }
    EXPECT_FALSE(QFile::exists(file));
    // The last recording was made at 380 ms and the clock now stands at 400, so the write is due
    // at 380 + 450 = 830. This step goes to 829, the next one reaches it.
    clock.advance(429);  // the last recording was 20 ms ago
    EXPECT_FALSE(QFile::exists(file)) << "one write, 450 ms after the last recording";
    clock.advance(1);
    ASSERT_TRUE(QFile::exists(file));
    // Twenty and not twenty-one: the size recorded before the file was bound was not kept for
    // later.
    EXPECT_EQ(written().size(), 20);

    // Zero, negative, infinite and NaN sides are refused, as no shape can be worked out from them.
    for (auto [w, h] : std::initializer_list<std::pair<qreal, qreal>>{
             {0, 5}, {-3, 5}, {5, std::numeric_limits<qreal>::infinity()}, {std::nan(""), 5}})
        PersistentImageDimensionsCache::recordIntrinsic("bad", w, h);
    EXPECT_FALSE(PersistentImageDimensionsCache::intrinsicSizeFor("bad"));
    EXPECT_EQ(clock.pendingTimers(), 0) << "a refused size schedules no write";
    // The loop stored 100 + 3 by 50 for this id, so nothing changes.
    PersistentImageDimensionsCache::recordIntrinsic("m3", 103, 50);
    EXPECT_EQ(clock.pendingTimers(), 0) << "the same size again schedules no write";

    PersistentImageDimensionsCache::recordIntrinsic("half", 559.5, 315);
    clock.advance(450);
    // The file holds whole numbers: 559.5 is rounded up to 560.
    EXPECT_EQ(written().value("half").toObject().value("w").toInt(), 560);

    // The next start reads the rounded size back.
    PersistentImageDimensionsCache::bindForTests(file);
    EXPECT_EQ(PersistentImageDimensionsCache::intrinsicSizeFor("half"), QSizeF(560, 315));
    EXPECT_EQ(PersistentImageDimensionsCache::intrinsicSizeFor("m0"), QSizeF(100, 50));

    // 8000 at most: the oldest recorded leaves first; a replaced size keeps its place.
    PersistentImageDimensionsCache::bindForTests(file);
    PersistentImageDimensionsCache::recordIntrinsic("first", 1, 1);
    PersistentImageDimensionsCache::recordIntrinsic("second", 1, 1);
    // With the two above this makes exactly the 8000 allowed. The 21 sizes read from the file are
    // older and have to leave first, so after the loop "first" is the oldest of a full cache.
    for (int i = 0; i < PersistentImageDimensionsCache::kMaxEntries - 2; ++i)
        PersistentImageDimensionsCache::recordIntrinsic("n" + QString::number(i), 2, 2);
    PersistentImageDimensionsCache::recordIntrinsic("first", 3, 3);  // replaced, still the oldest
    // One more than allowed, so a single size has to go.
    PersistentImageDimensionsCache::recordIntrinsic("newest", 4, 4);
    EXPECT_FALSE(PersistentImageDimensionsCache::intrinsicSizeFor("first"));
    // Just the one oldest size left; the next in line is still there.
    EXPECT_TRUE(PersistentImageDimensionsCache::intrinsicSizeFor("second"));
    EXPECT_TRUE(PersistentImageDimensionsCache::intrinsicSizeFor("newest"));
}

TEST_F(PersistentImageDimensionsCacheTest, ADamagedFileLoadsUpToItsFirstBadMember) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // In order: a sound size, a zero width, a missing height, text in place of a number, and
    // another sound size behind it. QJsonObject sorts its keys, so a walk over one would meet
    // "after" before "text" and keep it; the members have to be taken in the file's order.
    f.write(R"({"ok":{"w":10,"h":20},"zero":{"w":0,"h":5},"noh":{"w":5},"text":{"w":"x","h":1},"after":{"w":1,"h":1}})");
    // Closed before the cache is bound, so that the written bytes are on disk when it reads them.
    f.close();
    PersistentImageDimensionsCache::bindForTests(file);
    EXPECT_EQ(PersistentImageDimensionsCache::intrinsicSizeFor("ok"), QSizeF(10, 20));
    EXPECT_FALSE(PersistentImageDimensionsCache::intrinsicSizeFor("zero"));
    EXPECT_FALSE(PersistentImageDimensionsCache::intrinsicSizeFor("noh"));
    EXPECT_FALSE(PersistentImageDimensionsCache::intrinsicSizeFor("after")) << "the load ends at the text";
}

// Every user-started resend holds one guard per message for its whole attempt, and clears a
// remembered upload cancellation first.
class MediaResendTest : public ::testing::Test {
protected:
    // The members are built by now, so the scripted hooks are already installed when the clock is.
    MediaResendTest() { core::Clock::install(&clock); }
    ~MediaResendTest() override { core::Clock::install(nullptr); }

    // Only the kind differs between requests. The id stays the same, so that several attempts meet
    // at one guard.
    MediaSendRequest request(bool video) {
        MediaSendRequest r;
        r.isVideo = video;
        r.messageId = kId;
        r.content = "look";
        r.conversationId = "c1";
        r.path = "/support/image_messages/a.jpg";
        return r;
    }
    test::FakeClock clock;
    ScriptedHooks hooks;
};

TEST_F(MediaResendTest, AnAccountSwitchDuringTheInsertOnlyRetrySendsNothing) {
    // A QCoro task starts when it is called and runs to its first wait, so the cancellation is
    // cleared and the insert-only retry is already waiting when this line is done.
    auto retrying = MediaResend::retryFromBeginning(request(false));
    // The retry waits for the network; meanwhile the session changes.
    chat::ChatSession::revision().increment();
    // The retry answers false, which would normally lead to the reset and the full send. The
    // session revision has changed since the start, so the attempt ends there.
    test::runTask(std::move(retrying), &clock);
    EXPECT_EQ(hooks.calls, QStringList({"clear:" + kId, "insertOnly:" + kId})) << hooks.calls.join(", ").toStdString();
    // Leaving early must give the guard back too, or the message could not be sent again.
    EXPECT_FALSE(MediaResend::inFlight(kId));
}

TEST_F(MediaResendTest, ASecondTapOnAnyResendPathWhileOneRunsOnlyLogs) {
    for (const bool video : {false, true}) {
        hooks.calls.clear();
        // The overlay's full re-send, then the chip of the same message while it runs.
        auto first = MediaResend::retryFromBeginning(request(video));
        // True before any task has been waited for, as the guard is taken in the part that runs on
        // the call.
        EXPECT_TRUE(MediaResend::inFlight(kId));
        // This tap and the next find the guard taken and end without a call to the hooks.
        auto chip = MediaResend::resendFromChip(request(video), false, nullptr);
        auto again = MediaResend::retryFromBeginning(request(video));
        test::runTask(std::move(first), &clock);
        test::runTask(std::move(chip), &clock);
        test::runTask(std::move(again), &clock);
        const QString send = QString(video ? "sendVideo:" : "sendImage:") + kId + ":look";
        // The full order of one attempt: the remembered cancellation is cleared, the insert alone
        // is tried, and after its false answer the upload state is reset and the media sent. A
        // second attempt getting through would add entries.
        EXPECT_EQ(hooks.calls, QStringList({"clear:" + kId, "insertOnly:" + kId, "reset:" + kId, send}))
            << hooks.calls.join(", ").toStdString();
        EXPECT_FALSE(MediaResend::inFlight(kId));
    }

    // Two chip taps: one send; the chip clears the remembered cancellation too.
    hooks.calls.clear();
    auto chip = MediaResend::resendFromChip(request(false), false, nullptr);
    auto chipAgain = MediaResend::resendFromChip(request(false), false, nullptr);
    test::runTask(std::move(chip), &clock);
    test::runTask(std::move(chipAgain), &clock);
    // The chip goes from the clearing straight to the send, without the insert-only retry or the
    // reset.
    EXPECT_EQ(hooks.calls, QStringList({"clear:" + kId, "sendImage:" + kId + ":look"}));

    // "RESEND" re-encrypts in place under the same guard.
    hooks.calls.clear();
    int reencrypted = 0;
    // Counted before the wait, so the number tells how many were started, not how many finished.
    MediaResend::Reencrypt reencrypt = [&reencrypted](QString) -> QCoro::Task<bool> {
        ++reencrypted;
        co_await core::sleep(50);
        co_return true;
    };
    auto resend = MediaResend::resendFromChip(request(true), true, reencrypt);
    auto resendAgain = MediaResend::resendFromChip(request(true), true, reencrypt);
    test::runTask(std::move(resend), &clock);
    test::runTask(std::move(resendAgain), &clock);
    EXPECT_EQ(reencrypted, 1);
    // The hooks see the clearing but no send: the new encryption takes its place.
    EXPECT_EQ(hooks.calls, QStringList({"clear:" + kId}));

    // An insert-only retry that succeeds sends nothing more.
    hooks.calls.clear();
    hooks.insertOnlyAnswer = true;
    test::runTask(MediaResend::retryFromBeginning(request(false)), &clock);
    // With a true answer the reset and the send are left out, as the media need not be uploaded
    // again.
    EXPECT_EQ(hooks.calls, QStringList({"clear:" + kId, "insertOnly:" + kId}));
}

// Bubble view models over an account's media folder inside temporary directories. Tests write the
// files they need below support().
class MediaItemTest : public ::testing::Test {
protected:
    MediaItemTest() {
        test::runTask(chat::MediaPathResolver::initialize());
        // Each test gets its own size file, so sizes remembered in one do not shape the boxes of
        // another.
        PersistentImageDimensionsCache::bindForTests(dirs.file("dims.json"));
    }
    ~MediaItemTest() override { PersistentImageDimensionsCache::bindForTests(QString()); }
    // The media folder of the account signed in.
    QString support() const { return dirs.folders()->applicationSupport() + "/accounts/" + test::kOwnerA; }
    test::TempDir dirs;
    test::SignedInScope signedIn;
};

TEST_F(MediaItemTest, AnImageGetsItsRememberedSizeBeforeItsFileIsRead) {
    // Sizes are remembered by message id, so this test uses one that no other test here has.
    const QString id = "0a1b2c3d-0000-4000-9000-00000000aa01";
    writeImage(support() + "/image_messages/wide.png", 400, 300);
    MediaItemInputs in;
    in.message = mediaRow("image", "read");
    in.message.id = id;
    in.message.mediaPath = "image_messages/wide.png";
    in.isMe = true;
    MediaItemViewModel first(in);
    EXPECT_EQ(QSizeF(first.boxWidth(), first.boxHeight()), QSizeF(280, 210));
    EXPECT_EQ(first.state(), "loaded");
    // The fitted size is what is remembered, not the file's 400 by 300. The shape is the same, and
    // that is all a later bubble needs.
    EXPECT_EQ(PersistentImageDimensionsCache::intrinsicSizeFor(id), QSizeF(280, 210));

    // The remembered size gives the shape without the file (an incoming image still
    // downloading), in every box.
    MediaItemInputs later = in;
    later.message.id = id;
    later.message.mediaPath = "https://storage.example/wide.png";
    later.message.downloadStatus = "downloading";
    later.message.downloadProgress = 0.4;
    later.isMe = false;
    later.inMediaGroup = true;
    MediaItemViewModel grouped(later);
    // The remembered 280 by 210 is 4:3, and 102 / (4/3) = 76.5. The remote address offers no local
    // file to measure.
    EXPECT_EQ(QSizeF(grouped.boxWidth(), grouped.boxHeight()), QSizeF(102, 76.5));
    EXPECT_EQ(grouped.state(), "downloading");
    EXPECT_EQ(grouped.progressText(), "40%");

    // Unknown and undecodable images keep the 16:9 box.
    MediaItemInputs unknown = in;
    unknown.message.id = "0a1b2c3d-0000-4000-9000-00000000aa02";
    unknown.message.mediaPath = "https://storage.example/b.png";
    unknown.isMe = false;
    // Nothing is remembered under this id, so the default applies: 280 * 9 / 16.
    EXPECT_EQ(MediaItemViewModel(unknown).boxHeight(), 157.5);
}

TEST_F(MediaItemTest, LabelsOfFailuresAndTheVideoFilesItLooksFor) {
    MediaItemInputs in;
    in.message = mediaRow("video", "sent");
    in.message.mediaPath = "https://storage.example/v.mp4";
    in.message.downloadStatus = "failed";
    in.message.downloadError = "Media expired — ask the sender to send it again";
    in.message.mediaSize = 1536;
    in.message.mediaDuration = 65000;
    MediaItemViewModel failed(in);
    EXPECT_EQ(failed.state(), "failed");
    EXPECT_EQ(failed.failureTitle(), "Expired — ask sender to resend");
    // 1536 bytes are 1.5 KB, and the 65000 ms below are one minute and five seconds.
    EXPECT_EQ(failed.sizeBadge(), "1.5 KB");
    EXPECT_EQ(failed.durationText(), "01:05");

    // A thumbnail or cached video is found only under an id of UUID form.
    QDir().mkpath(support() + "/video_thumbnails");
    QDir().mkpath(support() + "/cached_videos");
    // There are files for "m1" as well, so the empty answers below come from the form of the id
    // and not from a missing file. The .mov ending shows that cached videos are not tied to .mp4.
    for (const QString& name : QStringList{"/video_thumbnails/thumb_" + kId + ".jpg", "/video_thumbnails/thumb_m1.jpg",
                                           "/cached_videos/" + kId + ".mov", "/cached_videos/m1.mp4"}) {
        QFile f(support() + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    EXPECT_EQ(media_bubble_files::existingThumbnail(kId), support() + "/video_thumbnails/thumb_" + kId + ".jpg");
    EXPECT_EQ(media_bubble_files::cachedVideo(kId), support() + "/cached_videos/" + kId + ".mov");
    // Joined into a path, the second id would lead to the m1.mp4 written above.
    for (const QString other : {"m1", "../cached_videos/m1", "temp_m1"}) {
        EXPECT_EQ(media_bubble_files::existingThumbnail(other), "") << other.toStdString();
        EXPECT_EQ(media_bubble_files::cachedVideo(other), "") << other.toStdString();
    }
}

// The taps reach the transfer services; a row of a run gets one bubble per message.
TEST_F(MediaItemTest, TapsCallTheServicesAndRunsGetOneBubbleEach) {
    test::FakeClock clock;
    core::Clock::install(&clock);
    {
        // This block ends before the clock is taken out, so the hooks and view models do not
        // outlive it.
        ScriptedHooks hooks;
        MediaItemInputs in;
        in.message = mediaRow("image", "sent");
        in.message.mediaPath = "https://storage.example/a.jpg";
        in.message.downloadStatus = "pending";
        MediaItemViewModel item(in);
        EXPECT_EQ(item.state(), "manualDownload");
        EXPECT_TRUE(item.mobileDataHint());
        item.startDownload();
        item.cancelDownload();
        // Moves the clock on before the check, for work the taps may have left waiting on it.
        clock.advance(10);
        EXPECT_EQ(hooks.calls, QStringList({"retryDownload:" + kId, "cancelDownload:" + kId}));

        MessageBubbleParams p;
        // The row's own message has an id that is not in the run; the bubbles come from the run's
        // three messages.
        p.message = mediaRow("image", "read");
        p.isMe = true;
        for (int i = 0; i < 3; ++i) {
            chat::Message m = mediaRow(i == 1 ? "video" : "image", "read");
            m.id = QString("0a1b2c3d-0000-4000-9000-00000000000%1").arg(i);
            p.runMessages.push_back(m);
            // Oldest first in the row: the newest is the run's first.
            p.mediaGroupPositions.insert(m.id, i == 0 ? MediaGroupPosition::last
                                               : i == 1 ? MediaGroupPosition::middle : MediaGroupPosition::first);
        }
        MessageBubbleViewModel run(p, BubbleTheme{});
        // ASSERT, because the lines below reach into the list by index.
        ASSERT_EQ(run.mediaBubbles().size(), 3);
        auto* middle = qobject_cast<MediaItemViewModel*>(run.mediaBubbles().at(1));
        EXPECT_TRUE(middle->isVideo());
        EXPECT_TRUE(middle->inMediaGroup());
        EXPECT_FALSE(middle->showFooter()) << "only the run's newest tile shows the time";
        EXPECT_FALSE(qobject_cast<MediaItemViewModel*>(run.mediaBubbles().at(0))->showFooter());
        // The last in the list is the newest, which holds the first position of the group.
        EXPECT_TRUE(qobject_cast<MediaItemViewModel*>(run.mediaBubbles().at(2))->showFooter());
    }
    core::Clock::install(nullptr);
}

// An own view-once picture or video counts as consumed once it was delivered: its host is
// asked once, after the frame, however often the bubble is rebuilt; a host that cannot
// consume it leaves it to one that can. Another person's one is never opened here.
TEST_F(MediaItemTest, ViewOnceMediaIsConsumedOnceDeliveredAndNeverOpened) {
    // The test says when a frame has been drawn, so it can look at the moment before the postponed
    // request and the moment after it.
    FrameScheduler frames;
    FrameScheduler::install(&frames);
    SnackBarHost snacks;
    QStringList consumed;
    int n = 0;
    for (const QString type : {"image", "video"}) {
        SCOPED_TRACE(type.toStdString());
        MediaItemInputs in;
        in.message = mediaRow(type, "sent");
        // The counter is padded to two digits, so the ids end in 01 for the picture and 02 for the
        // video. A consumed message is remembered for the whole process, so the two must differ.
        in.message.id = QString("0a1b2c3d-0000-4000-9000-0000000bb0%1").arg(++n, 2, 10, QChar('0'));
        // The view-once mark is this single character as the message's content.
        in.message.content = QString(QChar(0xE000));
        in.isMe = true;
        in.snackBars = &snacks;
        in.viewOnceConsumedBy = [&consumed](const QString& id) { consumed << id; };
        { MediaItemViewModel sent(in); }
        frames.frameDrawn();
        EXPECT_TRUE(consumed.isEmpty()) << "not before it was delivered";

        MediaItemInputs elsewhere = in;
        elsewhere.message.status = "delivered";
        // Delivered, but without a way to consume it. If this bubble used up the one request, the
        // check after the next frame would find nothing.
        elsewhere.viewOnceConsumedBy = nullptr;
        { MediaItemViewModel sheet(elsewhere); }
        in.message.status = "delivered";
        {
            // Two bubbles for one message before the frame, as when a list rebuilds a row;
            // together they may ask once.
            MediaItemViewModel first(in);
            MediaItemViewModel rebuilt(in);
            EXPECT_TRUE(consumed.isEmpty()) << "not while the list builds it";
        }
        // Both bubbles are gone by now, and the request has to go out all the same.
        frames.frameDrawn();
        EXPECT_EQ(consumed, QStringList{in.message.id});
        consumed.clear();
        // A later status and a new bubble for the same id must not bring a second request.
        in.message.status = "read";
        MediaItemViewModel later(in);
        frames.frameDrawn();
        EXPECT_TRUE(consumed.isEmpty()) << "asked once per process";
        // The count is compared, not the text, since even a repeated message would be one too
        // many.
        const qsizetype shownBefore = snacks.shown().size();
        later.open();
        EXPECT_EQ(snacks.shown().size(), shownBefore) << "an own one's tap does nothing";

        MediaItemInputs theirs = in;
        theirs.isMe = false;
        theirs.viewOnceConsumedBy = [&consumed](const QString& id) { consumed << id; };
        MediaItemViewModel fresh(theirs);
        fresh.open();
        EXPECT_EQ(snacks.text(), "For your privacy, view-once media can only be opened on your phone");
        // The flag on the inputs alone changes the answer to the tap; the message is the same.
        theirs.viewOnceConsumed = true;
        MediaItemViewModel seen(theirs);
        EXPECT_TRUE(seen.viewOnceConsumed());
        seen.open();
        EXPECT_EQ(snacks.text(), "Already viewed");
        frames.frameDrawn();
        EXPECT_TRUE(consumed.isEmpty()) << "another person's is never consumed by its bubble";
        // Clears the bar before the video takes its turn with the same host.
        snacks.hide();
    }
    // The scheduler is a local object and must not stay installed after the test returns.
    FrameScheduler::install(nullptr);
}

// A caption marks the search hits, keeps its own direction, and a blank one takes the
// caption of the message's optimistic copy.
TEST_F(MediaItemTest, ACaptionMarksHitsKeepsItsDirectionAndFallsBackToTheCopys) {
    MessageBubbleParams p;
    p.message = mediaRow("image", "read");
    p.message.content = "  ";
    // Stored under the message's id; the row hands the matching caption to its bubble.
    p.storedCaptions.insert(kId, "Look at the sea");
    p.searchQuery = "sea";
    MessageBubbleViewModel row(p, BubbleTheme{});
    ASSERT_EQ(row.mediaBubbles().size(), 1);
    auto* item = qobject_cast<MediaItemViewModel*>(row.mediaBubbles().at(0));
    EXPECT_EQ(item->caption(), "Look at the sea");
    // Checks the end of the marking tag and not its style, so other highlight colors do not break
    // the test.
    EXPECT_TRUE(item->captionHtml().contains(">sea</span>")) << item->captionHtml().toStdString();
    EXPECT_FALSE(item->captionRightToLeft());

    MediaItemInputs in;
    in.message = mediaRow("video", "read");
    in.message.content = QStringLiteral("שלום לכולם");
    // Offered but not used, because the message has a caption that is not blank.
    in.storedCaption = "the copy's";
    MediaItemViewModel own(in);
    EXPECT_EQ(own.caption(), QStringLiteral("שלום לכולם")) << "a caption of its own stays";
    EXPECT_TRUE(own.captionRightToLeft());
    EXPECT_EQ(own.captionHtml(), "") << "no search, no marks";

    // Without a copy's caption the sender's spaces are the caption; the view-once mark
    // alone is none.
    MediaItemInputs spaces;
    spaces.message = mediaRow("image", "read");
    spaces.message.content = "  ";
    EXPECT_EQ(MediaItemViewModel(spaces).caption(), "  ");
    spaces.message.content = QString(QChar(0xE000));
    // The mark is a signal to the bubble, so it must not appear as text under the picture.
    EXPECT_EQ(MediaItemViewModel(spaces).caption(), "");
}

// A video the player cannot take tells the user why, on a red bar.
TEST_F(MediaItemTest, AVideoThatCannotBeOpenedSaysSo) {
    QDir().mkpath(support() + "/video_messages");
    QFile clip(support() + "/video_messages/clip.mp4");
    ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
    // One byte is enough: the file has to exist, but the opener below throws without reading it.
    clip.write("x");
    clip.close();
    SnackBarHost snacks;
    MediaItemInputs in;
    in.message = mediaRow("video", "read");
    in.message.mediaPath = "video_messages/clip.mp4";
    in.isMe = true;
    in.snackBars = &snacks;
    // The text of the exception ends up in the bar after the fixed words.
    in.openVideo = [](const QString&, const QString&) { throw std::runtime_error("no video output"); };
    MediaItemViewModel item(in);
    // A tap opens the player from the play state, so in another state the check below would say
    // nothing about the error.
    ASSERT_EQ(item.state(), "play");
    // The exception has to be caught inside open(); one that escaped would end the test here.
    item.open();
    EXPECT_EQ(snacks.text(), "Failed to open video: no video output");
    EXPECT_EQ(snacks.tone(), SnackTone::Error);
}

namespace {
// Outside the fixture, because the maker is a free function and cannot reach its members. The test
// sets both values before it uses them.
int thumbnailsAsked = 0;
std::optional<QString> thumbnailAnswer;
// Ends without waiting, so the answer is there as soon as the bubble that asked for it has been
// built.
QCoro::Task<std::optional<QString>> scriptedThumbnail(QString, QString) {
    ++thumbnailsAsked;
    co_return thumbnailAnswer;
}
}  // namespace

// A video's missing thumbnail is asked for once per message: rebuilt bubbles of a video
// whose frames gave nothing do not try again, and one made is shown by every later bubble.
TEST_F(MediaItemTest, AMissingVideoThumbnailIsMadeOncePerMessage) {
    video_thumbnail_memo::setMakerForTests(scriptedThumbnail);
    QDir().mkpath(support() + "/video_messages");
    QFile clip(support() + "/video_messages/clip.mp4");
    ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
    clip.write("x");
    clip.close();
    MessageBubbleParams p;
    p.message = mediaRow("video", "read");
    // What was made is remembered by message id for the whole process, so both halves of this test
    // use ids of their own.
    p.message.id = "0a1b2c3d-0000-4000-9000-0000000cc001";
    p.message.mediaPath = "video_messages/clip.mp4";
    p.isMe = true;
    thumbnailsAsked = 0;
    thumbnailAnswer.reset();
    // The bubble lives for one round only, so the memory of the failed attempt has to lie outside
    // it.
    for (int i = 0; i < 3; ++i) MessageBubbleViewModel rebuilt(p, BubbleTheme{});
    EXPECT_EQ(thumbnailsAsked, 1) << "a thumbnail that came out empty is not made again";

    const QString made = support() + "/video_thumbnails/thumb_made.jpg";
    // A real picture under the name that the maker will return; the helper creates the folder as
    // well.
    writeImage(made, 32, 18);
    thumbnailAnswer = made;
    p.message.id = "0a1b2c3d-0000-4000-9000-0000000cc002";
    MessageBubbleViewModel first(p, BubbleTheme{});
    MessageBubbleViewModel again(p, BubbleTheme{});
    // One request for the first id and one for this one: the second bubble took the thumbnail
    // already made.
    EXPECT_EQ(thumbnailsAsked, 2);
    for (MessageBubbleViewModel* row : {&first, &again})
        EXPECT_EQ(qobject_cast<MediaItemViewModel*>(row->mediaBubbles().at(0))->source(), QUrl::fromLocalFile(made).toString());
    // Takes the scripted maker out again, as it stays set beyond this test otherwise.
    video_thumbnail_memo::setMakerForTests(nullptr);
}

namespace {
// Records the taps that reach the download manager.
class RecordingDownloads final : public chat::BackgroundDownloadManager {
public:
    // One list for both kinds of tap, so their order is checked along with the ids.
    QStringList calls;
    QCoro::Task<> retryDownload(QString messageId) override {
        calls << QStringLiteral("retry:") + messageId;
        co_return;
    }
    QCoro::Task<> cancelDownload(QString messageId) override {
        calls << QStringLiteral("cancel:") + messageId;
        co_return;
    }
};
}  // namespace

// The program installs these hooks: a bubble's download taps must reach the manager, not the
// stand-in that only logs.
TEST(ServiceMediaTransferHooksTest, ABubblesDownloadTapsReachTheDownloadManager) {
    RecordingDownloads downloads;
    chat::BackgroundDownloadManager::install(&downloads);
    // Declared before the hooks that are built from it, so it outlives them.
    core::ProviderScope scope;
    ServiceMediaTransferHooks hooks(scope);
    MediaTransferHooks::install(&hooks);
    // Goes through the installed instance and not the local object, so the installation is tested
    // too.
    test::runTask(MediaTransferHooks::instance().retryDownload(kId));
    test::runTask(MediaTransferHooks::instance().cancelDownload(kId));
    // Both objects are locals, so they are taken out before the test returns and leaves the
    // process pointing at them.
    MediaTransferHooks::install(nullptr);
    chat::BackgroundDownloadManager::install(nullptr);
    EXPECT_EQ(downloads.calls, (QStringList{QStringLiteral("retry:") + kId, QStringLiteral("cancel:") + kId}));
}
