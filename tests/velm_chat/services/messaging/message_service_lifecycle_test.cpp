/*
 * Takes a messaging service through start, suspend, resume and dispose, and checks which realtime
 * channels live, which timers run and whether the write port can be looked up. The fixture's fakes
 * keep the record: the size of channels->messages counts channels built, while live counts those
 * not left, with false for the messages channel and true for the receipts inbox. Suspending first
 * opens a grace period, so a result depends on how far the clock was advanced: 1000 and 3000 ms
 * fall inside it, 5000 ms reaches its end. The last tests cover write-port signals, the processing
 * cache and a direct status write.
 */
#include "tests/velm_chat/services/messaging/messaging_fixture.h"

#include "core/named_ports.h"
#include "velm_chat/services/data/active_chat_manager.h"
#include "velm_chat/services/data/bg_write_port.h"
#include "velm_chat/services/transfer/media_path_resolver.h"

#include <QDir>

using namespace velm;
using namespace velm::test;
using supabase::ChannelStatus;
using supabase::PostgresChangeEvent;

namespace {

class MessageServiceLifecycle : public MessagingTest {};

TEST_F(MessageServiceLifecycle, InitializeTwiceLeavesOneChannelAndOnePort) {
    make();
    initialize();
    auto first = channels->lastMessages();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name(), "messages_" + kOwnerA);
    EXPECT_FALSE(first->isPrivate);
    initialize();
    EXPECT_TRUE(first->left);
    // Two were built, one per initialize, but the second call left the first channel, so a single
    // one is live.
    EXPECT_EQ(channels->messages.size(), 2u);
    EXPECT_EQ(channels->live(false), 1);
    EXPECT_EQ(service->messagesChannel(), channels->lastMessages());
    // The receipts inbox still joining is kept; one port answers under the name.
    EXPECT_EQ(channels->live(true), 1);
    EXPECT_TRUE(core::port_names::lookupPortByName(chat::BgWritePort::kPortName).has_value());
    EXPECT_EQ(sync.syncs, 2);
    // The folder of sent images is there before anything is sent.
    EXPECT_TRUE(logs.contains("IMAGE SERVICE: Initialized successfully with robust architecture"));
    EXPECT_TRUE(QDir(chat::MediaPathResolver::documentsPath() + "/image_messages").exists());
}

TEST_F(MessageServiceLifecycle, TwoInitializesAtOnceStillMakeOneChannel) {
    make();
    // Both calls are made before either is waited for, so the second meets a start that may still
    // be under way.
    auto a = service->initialize();
    auto b = service->initialize();
    run(std::move(a));
    run(std::move(b));
    EXPECT_EQ(channels->live(false), 1);
}

TEST_F(MessageServiceLifecycle, WithoutAUserInitializeChangesNothing) {
    make();
    user.reset();
    initialize();
    EXPECT_TRUE(channels->messages.empty());
    EXPECT_TRUE(logs.contains("❌ Cannot initialize: No current user"));
    EXPECT_FALSE(service->heartbeatRunning());
}

TEST_F(MessageServiceLifecycle, ResumeInsideTheGraceRebuildsNothing) {
    make();
    initialize();
    auto channel = channels->lastMessages();
    run(service->suspendForBackground());
    advance(3000);
    run(service->resumeFromBackground());
    EXPECT_TRUE(logs.contains("▶️ LIFECYCLE_RESUME: nothing to resume — suspend was cancelled inside grace window"));
    // Runs well past the end of the grace, where a suspend that was still pending would take
    // effect.
    advance(10000);
    EXPECT_FALSE(service->isSuspended());
    EXPECT_FALSE(channel->left);
    EXPECT_EQ(channels->messages.size(), 1u);
    EXPECT_TRUE(service->heartbeatRunning());
}

TEST_F(MessageServiceLifecycle, AfterTheGraceOneChannelIsRebuiltAndTheTimersRestart) {
    make();
    initialize();
    auto first = channels->lastMessages();
    auto inbox = channels->lastReceipts();
    run(service->suspendForBackground());
    advance(5000);
    EXPECT_TRUE(service->isSuspended());
    EXPECT_TRUE(first->left);
    EXPECT_TRUE(inbox->left);
    EXPECT_FALSE(service->heartbeatRunning());
    EXPECT_FALSE(service->reconciliationRunning());
    EXPECT_FALSE(service->periodicSyncRunning());
    // A closed report of the left channel while suspended does not reconnect.
    first->report(ChannelStatus::closed);
    // A reconnect backs off for seconds, so a minute would show a second channel if the closed
    // report had scheduled one.
    advance(60000);
    EXPECT_EQ(channels->messages.size(), 1u);

    run(service->resumeFromBackground());
    EXPECT_EQ(channels->messages.size(), 2u);
    EXPECT_EQ(channels->live(false), 1);
    EXPECT_EQ(channels->live(true), 1);
    EXPECT_TRUE(service->heartbeatRunning());
    EXPECT_TRUE(service->reconciliationRunning());
    EXPECT_TRUE(service->periodicSyncRunning());
    // The first join after a resume asks for a catch-up sync.
    const int before = sync.syncs;
    channels->lastMessages()->report(ChannelStatus::subscribed);
    run(core::sleep(10));
    EXPECT_EQ(sync.syncs, before + 1);
    // The service is no longer suspended, so a second resume finds nothing to rebuild and the
    // count stays at two.
    run(service->resumeFromBackground());
    EXPECT_EQ(channels->messages.size(), 2u);
}

TEST_F(MessageServiceLifecycle, DisposeDuringTheGraceStopsEverything) {
    make();
    initialize();
    run(service->suspendForBackground());
    advance(1000);
    service->dispose();
    // Passes the moment the suspend was due: the service must stay disposed and not turn suspended
    // afterwards.
    advance(10000);
    EXPECT_TRUE(service->isDisposed());
    EXPECT_FALSE(service->isSuspended());
    EXPECT_EQ(channels->live(false), 0);
    EXPECT_EQ(channels->live(true), 0);
    EXPECT_FALSE(service->heartbeatRunning());
    EXPECT_FALSE(core::port_names::lookupPortByName(chat::BgWritePort::kPortName).has_value());
    // A disposed service is never started again: it would subscribe for whoever is signed in.
    const size_t made = channels->messages.size();
    initialize();
    EXPECT_TRUE(service->isDisposed());
    EXPECT_EQ(channels->messages.size(), made);
    EXPECT_TRUE(logs.contains("Cannot initialize: the service was disposed"));
}

TEST_F(MessageServiceLifecycle, BackgroundWriteSignalsOfTheOpenChatRefreshIt) {
    QStringList refreshed;
    auto d = deps();
    d.refreshOpenChat = [&](const QString& chatId) { refreshed << chatId; };
    service = std::make_unique<chat::MessageService>(chat::DatabaseService::instance(), d);
    initialize();
    chat::ActiveChatManager::instance().pushActive(kChat1);
    const auto port = core::port_names::lookupPortByName(chat::BgWritePort::kPortName);
    ASSERT_TRUE(port);
    // Of the five signals only the last counts: the others lack a convId, have an empty one, carry
    // another event or name a chat that is not open. Hence exactly one refresh of kChat1.
    port->send(QJsonObject{{"event", "inserted"}, {"msgId", "abcdefghijkl"}});
    port->send(QJsonObject{{"event", "inserted"}, {"convId", ""}, {"msgId", "abc"}});
    port->send(QJsonObject{{"event", "something"}, {"convId", kChat1}});
    port->send(QJsonObject{{"event", "inserted"}, {"convId", "other-chat"}, {"msgId", "abc"}});
    port->send(QJsonObject{{"event", "inserted"}, {"convId", kChat1}, {"msgId", "abcdefghijkl"}});
    run(core::sleep(10));
    EXPECT_EQ(refreshed, QStringList{kChat1});
    // The active chat is held by a shared instance, so it is taken off again or later tests would
    // find it open.
    chat::ActiveChatManager::instance().popActive(kChat1);
}

TEST_F(MessageServiceLifecycle, TheProcessingCacheIsClearedOnlyAboveAHundred) {
    make();
    // The limit itself is still allowed: 100 entries stay, and 101 empties the whole cache rather
    // than trimming it to 100.
    inbound.processing = 100;
    service->cleanupProcessedCache();
    EXPECT_EQ(inbound.processing, 100u);
    inbound.processing = 101;
    service->cleanupProcessedCache();
    EXPECT_EQ(inbound.processing, 0u);
    EXPECT_TRUE(logs.contains("⚠️ _processingMessageIds unexpectedly large (101), clearing"));
}

TEST_F(MessageServiceLifecycle, TheDirectStatusUpdateMovesBackwards) {
    // The row starts at read, the later status, so ending at delivered shows that the direct
    // update writes what it is given without comparing it to the stored status.
    addMessage(1, kOwnerA, "read");
    make();
    run(service->updateMessageStatusDirect(testId('m', 1), "delivered"));
    EXPECT_EQ(statusOf(1), "delivered");
}

}  // namespace
