#pragma once

#include "tests/backend/chat/messaging_device.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_run.h"
#include "velm_chat/utils/log_store.h"

#include <QScopeGuard>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velm::test {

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

// The writer of a two-device road and its two texts.
struct TwoTexts {
    QString firstId;
    QString first;
    QString secondId;
    QString second;
};

// The writer's side: online; once the reader is online (its stage 1) opens the direct
// conversation and sends the first text (stage 1 here); once the reader reached its stage 2
// sends the second (stage 2 here); then stays until the reader ends (its stage 3).
inline void writeTwoTexts(const BackendClient& backend, const BackendUser& writer, const char* name,
                          const QString& readerId, QString& conversation, Stage& own, Stage& reader,
                          const TwoTexts& texts) {
    MessagingDevice device(backend, writer, name);
    device.goOnline();
    ASSERT_TRUE(waitUntil([&] { return reader.value() >= 1; }, 3 * kLiveMs));
    conversation = runTask(device.service->getOrCreateDirectConversation(readerId));
    chat::MessageService::SendOptions first;
    first.providedMessageId = texts.firstId;
    EXPECT_TRUE(runTask(device.service->sendMessage(texts.first, conversation, first)));
    own.reach(1);
    ASSERT_TRUE(waitUntil([&] { return reader.value() >= 2; }, 3 * kLiveMs));
    chat::MessageService::SendOptions second;
    second.providedMessageId = texts.secondId;
    EXPECT_TRUE(runTask(device.service->sendMessage(texts.second, conversation, second)));
    own.reach(2);
    ASSERT_TRUE(waitUntil([&] { return reader.value() >= 3; }, 4 * kLiveMs));
}

// The reader's start: online (stage 1 here), then the writer's first text stored.
inline void readFirstText(MessagingDevice& device, Stage& own, Stage& writer, const QString& firstId) {
    device.goOnline();
    own.reach(1);
    ASSERT_TRUE(waitUntil([&] { return writer.value() >= 1 && device.message(firstId); }, 3 * kLiveMs));
}

// Two accounts through the local backend, each on a thread of its own with the whole
// messaging stack the program builds: A writes two texts to B.
class TwoDeviceRoad : public ::testing::Test {
protected:
    struct Road {
        BackendUser writer;
        BackendUser reader;
        TwoTexts texts;
        QString conversation;
        Stage writerStage;
        Stage readerStage;
    };
    // B's device is online and holds the first text when `reader` runs on it; B's stage 2
    // lets A write the second; A stays until `reader` has ended.
    void road(const char* writerName, const char* readerName, const TwoTexts& texts,
              const std::function<void(MessagingDevice& device, Road& road)>& reader) {
        Road r;
        r.writer = backend.signUp(writerName);
        r.reader = backend.signUp(readerName);
        r.texts = texts;
        auto deviceB = [&] {
            chat::LogStore::setIsolateLabel(QStringLiteral("b"));
            // A waits for B's end, however B ends.
            const auto ended = qScopeGuard([&] { r.readerStage.reach(3); });
            MessagingDevice device(backend, r.reader, readerName);
            readFirstText(device, r.readerStage, r.writerStage, r.texts.firstId);
            if (HasFatalFailure()) return;
            reader(device, r);
        };
        auto deviceA = [&] {
            writeTwoTexts(backend, r.writer, writerName, r.reader.id, r.conversation, r.writerStage, r.readerStage,
                          r.texts);
        };
        runOnThreads({deviceB, deviceA});
    }

    TempDir dirs;
    PreferencesScope prefs;
    BackendClient backend;
};

}  // namespace velm::test
