// A chat cleared while its file sweep takes long, and a text written to it meanwhile: the
// text reaches the device once the clear is done and stays, and what was cleared stays
// gone. Two accounts through the local backend, each with the whole messaging stack the
// program builds.
#include "core/clock.h"
#include "tests/backend/chat/messaging_device.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/new_id.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_run.h"
#include "velm_chat/services/chats/chat_management_service.h"
#include "velm_chat/services/chats/clear_chat_tombstone.h"
#include "velm_chat/utils/log_store.h"

#include <QScopeGuard>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace velm;
using namespace velm::chat;
using test::BackendUser;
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

// One thread tells another that it reached a stage; the other, which must not deliver its
// events meanwhile, blocks until then.
class Stage {
public:
    void reach(int stage) {
        {
            const std::lock_guard lock(mutex_);
            stage_ = stage;
        }
        changed_.notify_all();
    }
    bool blockUntil(int stage, int maxMs) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(maxMs), [&] { return stage_ >= stage; });
    }
    int value() {
        const std::lock_guard lock(mutex_);
        return stage_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int stage_ = 0;
};

class ClearSweepRoad : public ::testing::Test {
protected:
    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::BackendClient backend;
};

// B clears his chat with A; while B's sweep runs, A writes, and the sweep then takes longer
// than the clear's grace. A's text is newer than the clear and must not be taken for one of
// the cleared.
TEST_F(ClearSweepRoad, ATextWrittenWhileTheFilesGoArrivesAfterTheClearAndStays) {
    static MovedOnClock clock;  // outlives the timers started on it
    core::Clock::install(&clock);
    const auto uninstall = qScopeGuard([] { core::Clock::install(nullptr); });
    const BackendUser a = backend.signUp("ClearWriter");
    const BackendUser b = backend.signUp("ClearReader");
    const QString beforeId = newId();
    const QString meanwhileId = newId();
    QString conversation;
    Stage aStage;
    Stage bStage;

    auto deviceB = [&] {
        test::LogCapture logs;
        LogStore::setIsolateLabel(QStringLiteral("b"));
        // A waits for B's end, however B ends.
        const auto ended = qScopeGuard([&] { bStage.reach(3); });
        MessagingDevice device(backend, b, "ClearReader");
        device.goOnline();
        bStage.reach(1);
        ASSERT_TRUE(waitUntil([&] { return aStage.value() >= 1 && device.message(beforeId); }, 3 * kLiveMs));

        ChatManagementService management(DatabaseService::instance());
        management.setSweepStartedForTests([&] {
            bStage.reach(2);
            ASSERT_TRUE(aStage.blockUntil(2, 2 * kLiveMs)) << "A wrote during the sweep";
            clock.moveOn(ClearChatTombstone::kGraceMs + 5000);
        });
        runTask(management.clearChat(conversation));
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
    };

    auto deviceA = [&] {
        MessagingDevice device(backend, a, "ClearWriter");
        device.goOnline();
        ASSERT_TRUE(waitUntil([&] { return bStage.value() >= 1; }, 3 * kLiveMs));
        conversation = runTask(device.service->getOrCreateDirectConversation(b.id));
        MessageService::SendOptions before;
        before.providedMessageId = beforeId;
        EXPECT_TRUE(runTask(device.service->sendMessage(QStringLiteral("before the clear"), conversation, before)));
        aStage.reach(1);
        ASSERT_TRUE(waitUntil([&] { return bStage.value() >= 2; }, 3 * kLiveMs));
        MessageService::SendOptions meanwhile;
        meanwhile.providedMessageId = meanwhileId;
        EXPECT_TRUE(runTask(device.service->sendMessage(QStringLiteral("while you cleared"), conversation, meanwhile)));
        aStage.reach(2);
        ASSERT_TRUE(waitUntil([&] { return bStage.value() >= 3; }, 4 * kLiveMs));
    };

    test::runOnThreads({deviceB, deviceA});
}

}  // namespace
