// A chat cleared while its file sweep takes long, and a text written to it meanwhile: the
// text reaches the device once the clear is done and stays, and what was cleared stays
// gone. Two accounts through the local backend, each with the whole messaging stack the
// program builds.
#include "core/clock.h"
#include "tests/backend/chat/two_device_road.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/new_id.h"
#include "tests/support/log_capture.h"
#include "velm_chat/services/chats/chat_management_service.h"
#include "velm_chat/services/chats/clear_chat_tombstone.h"
#include "velm_chat/services/transfer/media_path_resolver.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <atomic>

using namespace velm;
using namespace velm::chat;
using test::kLiveMs;
using test::MessagingDevice;
using test::newId;
using test::runTask;
using test::waitUntil;

namespace {

// The system's clock, with the time of day moved on at will: a sweep takes as long as the
// test says without the test waiting it out.
class MovedOnClock final : public core::Clock {
public:
    qint64 nowMicros() const override { return system_.nowMicros() + movedMicros_; }
    qint64 monotonicMs() const override { return system_.monotonicMs(); }
    core::TimerHandle startTimer(qint64 ms, bool repeating, std::function<void()> callback) override {
        return system_.startTimer(ms, repeating, std::move(callback));
    }
    void moveOn(qint64 ms) { movedMicros_ += ms * 1000; }

private:
    core::SystemClock system_;
    std::atomic<qint64> movedMicros_{0};
};

// A file removal that takes until the text is stored: what the realtime channel brings
// while a sweep removes files reaches the database before the sweep's rows are deleted.
QCoro::Task<> removedOnceStored(std::function<bool()> stored) {
    const qint64 until = core::clock().monotonicMs() + 2 * kLiveMs;
    while (!stored() && core::clock().monotonicMs() < until) co_await core::sleep(50);
}

using ClearSweepRoad = test::TwoDeviceRoad;

// B clears his chat with A; while B's sweep runs, A writes, and the sweep then takes longer
// than the clear's grace. A's text is newer than the clear and must not be taken for one of
// the cleared.
TEST_F(ClearSweepRoad, ATextWrittenWhileTheFilesGoArrivesAfterTheClearAndStays) {
    static MovedOnClock clock;  // outlives the timers started on it
    core::Clock::install(&clock);
    const auto uninstall = qScopeGuard([] { core::Clock::install(nullptr); });
    const QString beforeId = newId();
    const QString meanwhileId = newId();
    road("ClearWriter", "ClearReader", {beforeId, "before the clear", meanwhileId, "while you cleared"},
         [&](MessagingDevice& device, Road& r) {
             test::LogCapture logs;
             ChatManagementService management(DatabaseService::instance());
             management.setSweepStartedForTests([&] {
                 r.readerStage.reach(2);
                 ASSERT_TRUE(r.writerStage.blockUntil(2, 2 * kLiveMs)) << "A wrote during the sweep";
                 clock.moveOn(ClearChatTombstone::kGraceMs + 5000);
             });
             runTask(management.clearChat(r.conversation));
             EXPECT_FALSE(device.message(beforeId));

             EXPECT_TRUE(waitUntil(
                 [&] {
                     // Live or by catch-up, skipped as one of the cleared.
                     return device.message(meanwhileId) || logs.contains("Skipping " + meanwhileId);
                 },
                 2 * kLiveMs));
             ASSERT_TRUE(device.message(meanwhileId))
                 << "the text written during the clear was skipped: "
                 << logs.texts().filter(meanwhileId.left(8)).join(QStringLiteral("\n")).toStdString();
             EXPECT_EQ(device.message(meanwhileId)->content, QStringLiteral("while you cleared"));
             EXPECT_FALSE(device.message(beforeId)) << "the cleared text stays gone";
         });
}

// B clears, or deletes, his chat with A; the sweep has files to remove, and while it removes
// them A's text arrives live and is stored, after the newest row of B's database went (a
// message deleted meanwhile), so that the text's row takes that row's place. The text
// stays, in the chat it belongs to, and is shown there.
TEST_F(ClearSweepRoad, ATextStoredWhileTheFilesGoStaysInItsChatAfterAClearOrADelete) {
    for (const bool deleting : {false, true}) {
        SCOPED_TRACE(deleting ? "delete" : "clear");
        const QString beforeId = newId();
        const QString meanwhileId = newId();
        road("SweepWriter", "SweepReader", {beforeId, "before the sweep", meanwhileId, "while you swept"},
             [&](MessagingDevice& device, Road& r) {
                 // An upload of the cleared message that never finished: the sweep has a file to remove.
                 runTask(MediaPathResolver::ensureInitialized());
                 const QString uploads = MediaPathResolver::documentsPath() + QStringLiteral("/temp_uploads");
                 QDir().mkpath(uploads);
                 QFile leftover(uploads + QLatin1Char('/') + beforeId + QStringLiteral(".enc"));
                 ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
                 leftover.close();

                 const std::function<bool()> textStored = [&] { return device.message(meanwhileId).has_value(); };
                 ChatManagementService management(DatabaseService::instance(),
                                                  [textStored](std::shared_ptr<ChatSession>, QString) {
                                                      return removedOnceStored(textStored);
                                                  });
                 management.setSweepStartedForTests([&] {
                     ChatSession::requireDb().execute(QStringLiteral("DELETE FROM messages WHERE id = ?"), {beforeId});
                     r.readerStage.reach(2);
                 });
                 if (deleting) {
                     runTask(management.deleteChat(r.conversation));
                 } else {
                     runTask(management.clearChat(r.conversation));
                 }
                 ASSERT_TRUE(device.message(meanwhileId)) << "the text stored during the sweep was deleted with it";
                 EXPECT_EQ(device.message(meanwhileId)->content, QStringLiteral("while you swept"));
                 EXPECT_TRUE(ChatSession::requireDb().getChatById(r.conversation))
                     << "the text stored during the sweep has no chat to be shown in";
             });
    }
}

}  // namespace
