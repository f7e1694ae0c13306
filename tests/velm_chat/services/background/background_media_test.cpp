// The wake-up's media downloads: how many run at once, that each item is taken once, and
// that one item's failure leaves the others going.
#include "velm_chat/services/background/background_media.h"

#include "core/clock.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/task_runner.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace velm::test {
namespace {

QJsonObject item(int n) {
    return {{"id", QStringLiteral("m%1").arg(n)},
            {"type", "image"},
            {"media_url", "https://example.invalid/m"},
            {"encryption_metadata", QJsonObject{{"iv", "aXY="}}}};
}

// A download that takes a while of the clock and counts how many run beside it.
struct CountingDownloads {
    int inFlight = 0;
    int most = 0;
    QStringList taken;
    QStringList refuse;  // answered false
    QStringList raise;   // throws

    chat::background_media::Download download() {
        return [this](QJsonObject i) -> QCoro::Task<bool> {
            const QString id = i.value("id").toString();
            taken << id;
            most = std::max(most, ++inFlight);
            co_await core::sleep(100);
            --inFlight;
            if (raise.contains(id)) throw std::runtime_error("storage answered 503");
            co_return !refuse.contains(id);
        };
    }
};

TEST(BackgroundMediaTest, AtMostThreeDownloadsRunAndTogetherTheyTakeEveryItemOnce) {
    struct Case {
        int items;
        int most;
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{7, 3}}) {
        SCOPED_TRACE(c.items);
        FakeClockScope time;
        CountingDownloads downloads;
        QList<QJsonObject> items;
        QStringList ids;
        for (int n = 0; n < c.items; ++n) {
            items << item(n);
            ids << item(n).value("id").toString();
        }
        runTask(chat::background_media::runBoundedDownloads(items, downloads.download()), &time.clock);
        EXPECT_EQ(downloads.most, c.most);
        QStringList taken = downloads.taken;
        taken.sort();
        ids.sort();
        EXPECT_EQ(taken, ids);
    }
}

// "complete" is logged only for a download that finished with its decryption; a false answer,
// a thrown error and an item whose metadata is unusable each end only their own item.
TEST(BackgroundMediaTest, AFailedItemEndsOnlyItselfAndOnlyAFinishedOneIsLoggedComplete) {
    FakeClockScope time;
    LogCapture logs;
    CountingDownloads downloads;
    downloads.refuse << "m1";
    downloads.raise << "m2";
    QJsonObject broken = item(3);
    broken["encryption_metadata"] = "not an object";
    runTask(chat::background_media::runBoundedDownloads({item(0), item(1), item(2), broken, item(4)}, downloads.download()),
            &time.clock);

    EXPECT_EQ(downloads.taken, (QStringList{"m0", "m1", "m2", "m4"}));
    EXPECT_TRUE(logs.contains("BACKGROUND: Download + decryption complete: m0"));
    EXPECT_TRUE(logs.contains("BACKGROUND: Download + decryption complete: m4"));
    EXPECT_FALSE(logs.contains("BACKGROUND: Download + decryption complete: m1"));
    EXPECT_TRUE(logs.contains("BACKGROUND: Download/decryption failed: m1"));
    EXPECT_TRUE(logs.contains("BACKGROUND: Error in download pipeline: storage answered 503"));
    EXPECT_TRUE(logs.contains("BACKGROUND: media item failed hard: "));
}

}  // namespace
}  // namespace velm::test
