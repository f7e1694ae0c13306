#include "velm_chat/services/media/video_thumbnail_helper.h"

#include "velm_chat/services/transfer/media_path_resolver.h"
#include "tests/support/event_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/file_mode.h"
#include "tests/support/log_capture.h"
#include "tests/support/task_runner.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/database/signed_in_scope.h"

#include <QDir>
#include <QFile>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace velm::test {
namespace {

using chat::VideoThumbnailHelper;

// A native facility whose decodes the test lets finish one by one.
class ScriptedDecoder {
public:
    ScriptedDecoder() {
        VideoThumbnailHelper::setNativeForTests([this](QString, QString destination, int, int, int) {
            std::unique_lock lock(mutex_);
            const qsizetype mine = qsizetype(started_.size());
            started_.push_back(destination);
            ++active_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return finished_ > mine || stop_; });
            --active_;
            changed_.notify_all();
            if (stop_) return false;
            QFile f(destination);
            f.open(QIODevice::WriteOnly);
            f.write("jpeg");
            return true;
        });
    }
    ~ScriptedDecoder() {
        {
            std::unique_lock lock(mutex_);
            stop_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return active_ == 0; });
        }
        VideoThumbnailHelper::setNativeForTests(nullptr);
    }
    qsizetype started() {
        std::lock_guard lock(mutex_);
        return qsizetype(started_.size());
    }
    void finishOne() {
        {
            std::lock_guard lock(mutex_);
            ++finished_;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<QString> started_;
    qsizetype finished_ = 0;
    int active_ = 0;
    bool stop_ = false;
};

class VideoThumbnailHelperTest : public ::testing::Test {
protected:
    VideoThumbnailHelperTest() {
        runTask(chat::MediaPathResolver::initialize(), &clock.clock);
        QFile video(dirs.file("clip.mp4"));
        video.open(QIODevice::WriteOnly);
        video.write("video");
    }
    PendingTask<std::optional<QString>> thumbnail(const QString& name) {
        return PendingTask<std::optional<QString>>(
            VideoThumbnailHelper::generateThumbnail(320, dirs.file("thumbs"), name, 85, dirs.file("clip.mp4")));
    }

    TempDir dirs;
    FakeClockScope clock;
    LogCapture logs;
    PreferencesScope prefs;
    // A received video's thumbnail goes to the signed-in account's folder.
    SignedInScope signedIn;
};

TEST_F(VideoThumbnailHelperTest, OneDecodeAtATimeInTheOrderAsked) {
    ScriptedDecoder decoder;
    auto first = thumbnail("a.jpg");
    auto second = thumbnail("b.jpg");
    auto third = thumbnail("c.jpg");
    ASSERT_TRUE(waitUntil([&] { return decoder.started() == 1; }));
    EXPECT_FALSE(waitUntil([&] { return decoder.started() > 1; }, 100)) << "the second waits for its turn";
    decoder.finishOne();
    ASSERT_TRUE(first.wait());
    EXPECT_EQ(first.value(), dirs.file("thumbs") + "/a.jpg");
    // A still is its account's alone, however the decoder wrote it.
    EXPECT_EQ(fileMode(dirs.file("thumbs") + "/a.jpg"), mode_t(0600));
    EXPECT_EQ(fileMode(dirs.file("thumbs")), mode_t(0700));
    ASSERT_TRUE(waitUntil([&] { return decoder.started() == 2; }));
    EXPECT_FALSE(third.done());
    decoder.finishOne();
    ASSERT_TRUE(second.wait());
    decoder.finishOne();
    ASSERT_TRUE(third.wait());
    EXPECT_EQ(third.value(), dirs.file("thumbs") + "/c.jpg");
}

TEST_F(VideoThumbnailHelperTest, AHangingDecodeIsAbandonedAfterFifteenSecondsAndTheNextStarts) {
    ScriptedDecoder decoder;
    auto stuck = thumbnail("a.jpg");
    auto next = thumbnail("b.jpg");
    ASSERT_TRUE(waitUntil([&] { return decoder.started() == 1; }));
    clock.clock.advance(14999);
    EXPECT_FALSE(stuck.done());
    clock.clock.advance(1);
    ASSERT_TRUE(stuck.wait());
    EXPECT_EQ(stuck.value(), std::nullopt);
    EXPECT_TRUE(logs.contains("THUMBNAIL: native decode exceeded 15s for " + dirs.file("clip.mp4")));
    ASSERT_TRUE(waitUntil([&] { return decoder.started() == 2; })) << "the next caller starts while the first still runs";
    decoder.finishOne();
    decoder.finishOne();
    ASSERT_TRUE(next.wait());
    EXPECT_TRUE(next.value());
}

TEST_F(VideoThumbnailHelperTest, MissingVideosBadNamesAndReusedThumbnails) {
    ScriptedDecoder decoder;
    auto missing = PendingTask<std::optional<QString>>(
        VideoThumbnailHelper::generateThumbnail(320, dirs.file("thumbs"), "a.jpg", 85, dirs.file("none.mp4")));
    ASSERT_TRUE(missing.wait());
    EXPECT_EQ(missing.value(), std::nullopt);
    EXPECT_EQ(decoder.started(), 0) << "no turn is taken for a missing video";
    for (const QString name : {"../escape.jpg", "sub/x.jpg", ".."}) {
        auto refused = thumbnail(name);
        ASSERT_TRUE(refused.wait());
        EXPECT_EQ(refused.value(), std::nullopt) << name.toStdString();
    }
    EXPECT_EQ(decoder.started(), 0);

    // A received video's thumbnail is made once and then reused; an id that is no plain name makes none.
    const QString id = "0a1b2c3d-0000-4000-9000-00000000abcd";
    const QString folder = dirs.folders()->applicationSupport() + "/accounts/" + kOwnerA + "/video_thumbnails";
    QDir().mkpath(folder);
    QFile existing(folder + "/thumb_" + id + ".jpg");
    existing.open(QIODevice::WriteOnly);
    existing.write("old");
    existing.close();
    auto reused = PendingTask<std::optional<QString>>(
        chat::MediaUploadService::generateThumbnailForReceivedVideo(dirs.file("clip.mp4"), id));
    ASSERT_TRUE(reused.wait());
    EXPECT_EQ(reused.value(), folder + "/thumb_" + id + ".jpg");
    auto hostile = PendingTask<std::optional<QString>>(
        chat::MediaUploadService::generateThumbnailForReceivedVideo(dirs.file("clip.mp4"), "../../x"));
    ASSERT_TRUE(hostile.wait());
    EXPECT_EQ(hostile.value(), std::nullopt);
    EXPECT_EQ(decoder.started(), 0);

    // Only an id of UUID form names a thumbnail, even when the name it would make is a plain
    // one: a peer's row must not choose the file a thumbnail lands in.
    for (const QString other : {"m1", "thumb", "temp_1700000000", "{0a1b2c3d-0000-4000-9000-00000000abcd}",
                                "0a1b2c3d-0000-4000-9000-00000000abcg", "0a1b2c3d00004000900000000000abcd",
                                "0a1b2c3d-0000-4000-9000-00000000abcd.x"}) {
        auto refused = PendingTask<std::optional<QString>>(
            chat::MediaUploadService::generateThumbnailForReceivedVideo(dirs.file("clip.mp4"), other));
        ASSERT_TRUE(refused.wait());
        EXPECT_EQ(refused.value(), std::nullopt) << other.toStdString();
    }
    EXPECT_EQ(decoder.started(), 0);
    EXPECT_FALSE(QFile::exists(folder + "/thumb_m1.jpg"));
}

}  // namespace
}  // namespace velm::test
