#include "tests/velm_chat/services/messaging/messaging_fixture.h"

#include "velm_chat/services/data/active_chat_manager.h"
#include "velm_chat/services/session/device_removal.h"
#include "velm_chat/services/status/message_status_manager.h"
#include "velm_chat/services/status/message_status_store.h"
#include "velm_chat/services/sync/catch_up_sync.h"
#include "velm_chat/services/sync/sent_status_refresh.h"
#include "velm_chat/services/sync/sync_prevention_manager.h"
#include "tests/velm_chat/services/sync/sync_test_doubles.h"

using namespace velm;
using namespace velm::test;
using supabase::ChannelStatus;
using supabase::PostgresChangeEvent;

namespace {

class MessageServiceRealtime : public MessagingTest {
protected:
    // A service whose channels report as the test says.
    void start() {
        make();
        initialize();
    }
    std::shared_ptr<FakeChannel> current() const { return channels->lastMessages(); }
};

TEST_F(MessageServiceRealtime, TheFiveListenersHandOnAndCountAsActivity) {
    start();
    auto channel = current();
    ASSERT_EQ(channel->rows.size(), 5u);
    EXPECT_EQ(channel->rows[0].table, "messages");
    EXPECT_EQ(channel->rows[1].event, PostgresChangeEvent::update);
    EXPECT_EQ(channel->rows[2].event, PostgresChangeEvent::remove);
    EXPECT_EQ(channel->rows[2].table, "messages");
    EXPECT_EQ(channel->rows[3].table, "group_encryption_epochs");
    EXPECT_EQ(channel->rows[4].table, "group_peer_rekey_signals");
    channel->emitRow(PostgresChangeEvent::insert, "messages", {{"id", "m1"}});
    channel->emitRow(PostgresChangeEvent::update, "messages", {{"id", "m1"}, {"status", "read"}}, {{"id", "m1"}});
    channel->emitRow(PostgresChangeEvent::insert, "group_peer_rekey_signals", {{"id", "s1"}});
    ASSERT_EQ(inbound.inserts.size(), 1u);
    EXPECT_EQ(inbound.inserts[0]["id"].toString(), "m1");
    ASSERT_EQ(inbound.updates.size(), 1u);
    EXPECT_EQ(inbound.updates[0].first["status"].toString(), "read");
    EXPECT_EQ(inbound.updates[0].second["id"].toString(), "m1");

    auto inbox = channels->lastReceipts();
    ASSERT_TRUE(inbox);
    EXPECT_TRUE(inbox->isPrivate);
    EXPECT_EQ(inbox->name(), "receipts:" + kOwnerA);
    inbox->emitBroadcast("read", {{"message_ids", QJsonArray{"m1"}}});
    ASSERT_EQ(inbound.receipts.size(), 1u);
    EXPECT_EQ(inbound.receipts[0]["message_ids"].toArray().first().toString(), "m1");

    // Without inbound handlers a row is logged and dropped.
    service->setInboundHandlers(nullptr);
    channel->emitRow(PostgresChangeEvent::insert, "messages", {{"id", "m2"}});
    EXPECT_EQ(inbound.inserts.size(), 1u);
    EXPECT_TRUE(logs.contains("📡 REALTIME: INSERT dropped — no inbound handler"));
}

// The sender deleted a message for everyone: the copy here goes, with its media file, and
// the open chat's list is read again (its live query keeps rows that went); a deletion of a
// row this device never stored changes nothing, and a chat that is not open is not read.
TEST_F(MessageServiceRealtime, ADeletedMessagesRowTakesTheLocalCopyWithIt) {
    QStringList refreshed;
    auto d = deps();
    d.refreshOpenChat = [&](const QString& chatId) { refreshed << chatId; };
    service = std::make_unique<chat::MessageService>(chat::DatabaseService::instance(), d);
    service->setInboundHandlers(&inbound);
    service->setMessageSync(&sync);
    initialize();
    addMessage(1);
    addMessage(2);
    addMessage(3, kOwnerB, "sent", kChat2);
    chat::ActiveChatManager::instance().pushActive(kChat1);
    current()->emitRow(PostgresChangeEvent::remove, "messages", {}, {{"id", testId('m', 1)}});
    current()->emitRow(PostgresChangeEvent::remove, "messages", {}, {{"id", testId('m', 9)}});
    current()->emitRow(PostgresChangeEvent::remove, "messages", {}, {{"id", testId('m', 3)}});
    clock.clock.flush();
    drainEvents();
    chat::ActiveChatManager::instance().popActive(kChat1);
    EXPECT_FALSE(chat::DatabaseService::instance().getMessageById(testId('m', 1)));
    EXPECT_TRUE(chat::DatabaseService::instance().getMessageById(testId('m', 2)));
    EXPECT_FALSE(chat::DatabaseService::instance().getMessageById(testId('m', 3)));
    EXPECT_TRUE(db().isMessageTombstoned(testId('m', 1))) << "a later sync does not bring it back";
    EXPECT_TRUE(logs.contains("Message hard deleted successfully: " + testId('m', 1)));
    EXPECT_EQ(refreshed, QStringList{kChat1});
}

TEST_F(MessageServiceRealtime, AChannelThatNeverJoinsIsRebuiltOnTheSecondTick) {
    start();
    auto first = current();
    advance(30000);  // first tick: the join started 30 s ago, but the channel is seen unjoined only now
    EXPECT_EQ(channels->messages.size(), 1u);
    advance(30000);  // second tick: rebuild, after a back-off of 2 s
    EXPECT_TRUE(first->left);
    EXPECT_TRUE(logs.contains("— rebuilding"));
    advance(2000);
    EXPECT_EQ(channels->messages.size(), 2u);
    EXPECT_EQ(service->messagesChannel(), current());
    // Reconnected only once the new channel has joined.
    EXPECT_FALSE(logs.contains("✅ RECONNECT: Subscription successfully reconnected"));
    current()->report(ChannelStatus::subscribed);
    EXPECT_TRUE(logs.contains("✅ RECONNECT: Subscription successfully reconnected"));
}

// The server closes the channel of a device removed from the account and refuses its
// joins: the first such error tells the device, once.
TEST_F(MessageServiceRealtime, AChannelClosedForARemovedDeviceTellsTheDeviceOnce) {
    QStringList told;
    chat::device_removal::reset();
    chat::device_removal::setHandler([&told](QString userId) { told << userId; });
    start();
    current()->report(ChannelStatus::channelError, QStringLiteral("connection lost"));
    EXPECT_TRUE(told.isEmpty());
    for (int i = 0; i < 2; ++i) {
        advance(30000);
        current()->report(ChannelStatus::channelError,
                          QStringLiteral("this device was removed from the account: velm_code=device_removed"));
    }
    EXPECT_EQ(told, QStringList{kOwnerA});
    chat::device_removal::setHandler({});
    chat::device_removal::reset();
}

// A server that is away refuses every join: no rebuilt channel reports a connection, and
// each refusal waits longer than the one before, up to 30 s.
TEST_F(MessageServiceRealtime, WhileTheServerIsAwayRebuildsBackOffAndReportNoConnection) {
    start();
    current()->report(ChannelStatus::channelError, QStringLiteral("connection lost"));
    for (int attempt = 1; attempt <= 17; ++attempt) {
        SCOPED_TRACE(attempt);
        const qint64 backoffMs = std::min(2 * attempt, 30) * 1000LL;
        const std::size_t built = channels->messages.size();
        advance(backoffMs - 1);
        EXPECT_EQ(channels->messages.size(), built);
        advance(1);
        ASSERT_EQ(channels->messages.size(), built + 1);
        EXPECT_EQ(service->reconnectAttempts(), attempt);
        current()->report(ChannelStatus::channelError, QStringLiteral("connection lost"));
    }
    EXPECT_FALSE(logs.contains("✅ RECONNECT: Subscription successfully reconnected"));

    // The server is back: the next channel joins, once reported, and the count starts over.
    advance(30000);
    current()->report(ChannelStatus::subscribed);
    EXPECT_EQ(logs.texts().filter("✅ RECONNECT: Subscription successfully reconnected").size(), 1);
    EXPECT_EQ(service->reconnectAttempts(), 0);
}

TEST_F(MessageServiceRealtime, AJoinedChannelIsLeftAloneAndRecoversWithoutARebuild) {
    start();
    current()->report(ChannelStatus::subscribed);
    advance(90000);
    EXPECT_EQ(channels->messages.size(), 1u);
    current()->joined = false;
    advance(30000);
    current()->joined = true;
    advance(30000);
    EXPECT_EQ(channels->messages.size(), 1u);
    EXPECT_TRUE(logs.contains("💚 HEARTBEAT: subscription recovered without a rebuild"));
}

TEST_F(MessageServiceRealtime, RepairWaitsForACallAndForATransport) {
    start();
    activeCall = QStringLiteral("call-7");
    advance(120000);
    EXPECT_EQ(channels->messages.size(), 1u);
    activeCall.reset();
    transportUp = false;
    advance(30000);
    EXPECT_EQ(channels->messages.size(), 1u);
    EXPECT_TRUE(logs.contains("📵 HEARTBEAT: no transport — deferring rebuild"));
    transportUp = true;
    advance(32000);
    EXPECT_EQ(channels->messages.size(), 2u);
}

TEST_F(MessageServiceRealtime, FailedRebuildsBackOffAndRetry) {
    start();
    channels->failing = true;
    current()->report(ChannelStatus::channelError);
    // Attempt n waits min(2n, 30) s, then a failure retries after min(5n, 60) s.
    struct Step {
        int attempt;
        qint64 backoffMs, retryMs;
    };
    const std::vector<Step> steps{{1, 2000, 5000}, {2, 4000, 10000}, {3, 6000, 15000}};
    for (const auto& step : steps) {
        advance(step.backoffMs);
        EXPECT_TRUE(logs.contains("❌ RECONNECT: Failed to reconnect (attempt " + QString::number(step.attempt) + ")"))
            << step.attempt;
        EXPECT_TRUE(logs.contains("🔄 RECONNECT: retry scheduled in " + QString::number(step.retryMs / 1000) + "s"))
            << step.attempt;
        EXPECT_EQ(service->reconnectAttempts(), step.attempt);
        advance(step.retryMs);
    }
    channels->failing = false;
    advance(8000);
    EXPECT_EQ(channels->messages.size(), 2u);
    current()->report(ChannelStatus::subscribed);
    EXPECT_EQ(service->reconnectAttempts(), 0);
}

TEST_F(MessageServiceRealtime, OfflineReconnectsAreDeferredWithoutCounting) {
    start();
    transportUp = false;
    current()->report(ChannelStatus::closed);
    advance(1);
    EXPECT_TRUE(logs.contains("🔄 RECONNECT: offline (no transport) — deferring 5s"));
    EXPECT_EQ(service->reconnectAttempts(), 0);
    transportUp = true;
    advance(5000 + 2000);
    EXPECT_EQ(channels->messages.size(), 2u);
}

TEST_F(MessageServiceRealtime, ReportsOfARetiredChannelAreIgnored) {
    start();
    auto first = current();
    first->report(ChannelStatus::closed);
    advance(2000);
    ASSERT_EQ(channels->messages.size(), 2u);
    // A late closed report of the first channel starts nothing.
    first->report(ChannelStatus::closed);
    advance(10000);
    EXPECT_EQ(channels->messages.size(), 2u);
}

TEST_F(MessageServiceRealtime, AUserChangeDuringTheBackOffAbortsTheReconnect) {
    start();
    current()->report(ChannelStatus::closed);
    user = kOwnerB;
    advance(2000);
    EXPECT_EQ(channels->messages.size(), 1u);
    EXPECT_TRUE(logs.contains("🔄 RECONNECT: aborted — user changed during backoff"));
}

// The shell's initialize while a reconnect waits out its back-off: one channel stays, and
// dispose leaves it.
TEST_F(MessageServiceRealtime, AnInitializeDuringTheBackOffLeavesOneChannelThatDisposeLeaves) {
    start();
    current()->report(ChannelStatus::closed);
    advance(1);
    initialize();
    advance(2000);
    EXPECT_EQ(channels->live(false), 1);
    EXPECT_EQ(service->messagesChannel(), current());
    EXPECT_TRUE(logs.contains("🔄 RECONNECT: aborted — the channel changed hands during backoff"));
    service->dispose();
    EXPECT_EQ(channels->live(false), 0);
}

TEST_F(MessageServiceRealtime, TheInboxIsDisabledAfterThreeRefusalsWithAHealthyChannel) {
    start();
    current()->report(ChannelStatus::subscribed);
    // Refused while the socket is down: not counted.
    current()->joined = false;
    channels->lastReceipts()->report(ChannelStatus::channelError, QStringLiteral("socket"));
    EXPECT_TRUE(logs.contains("READ_RCPT: inbox down with the socket (channelError)"));
    current()->joined = true;
    for (int n = 1; n <= 3; ++n) {
        advance(30000);  // the heartbeat reopens the inbox
        ASSERT_EQ(channels->live(true), 1) << n;
        channels->lastReceipts()->report(ChannelStatus::channelError, QStringLiteral("Unauthorized"));
    }
    EXPECT_TRUE(service->receiptsInboxDisabled());
    EXPECT_TRUE(logs.contains("READ_RCPT: inbox rejected (2/3): Unauthorized"));
    EXPECT_TRUE(logs.contains("READ_RCPT: inbox DISABLED for this session after 3 REJECTED joins"));
    const auto opened = channels->receipts.size();
    advance(60000);
    EXPECT_EQ(channels->receipts.size(), opened);
    // A new initialize opens it again.
    initialize();
    EXPECT_FALSE(service->receiptsInboxDisabled());
    EXPECT_EQ(channels->live(true), 1);
}

TEST_F(MessageServiceRealtime, AJoinedInboxResetsTheRefusals) {
    start();
    current()->report(ChannelStatus::subscribed);
    for (int n = 1; n <= 2; ++n) {
        channels->lastReceipts()->report(ChannelStatus::timedOut);
        advance(30000);
    }
    channels->lastReceipts()->report(ChannelStatus::subscribed);
    channels->lastReceipts()->report(ChannelStatus::timedOut);
    EXPECT_TRUE(logs.contains("READ_RCPT: inbox rejected (1/3)"));
    EXPECT_FALSE(service->receiptsInboxDisabled());
}

TEST_F(MessageServiceRealtime, PeriodicTimersRunOnlyInTheForegroundAndOnce) {
    start();
    advance(30000);
    EXPECT_EQ(sync.reconciliations, 1);
    const int syncs = sync.syncs;
    advance(15000);  // 45 s
    EXPECT_EQ(sync.syncs, syncs + 1);
    foreground = false;
    advance(45000);
    EXPECT_EQ(sync.syncs, syncs + 1);
    foreground = true;
    // A second initialize keeps the periodic sync's phase: one tick per 45 s.
    initialize();
    const int afterInit = sync.syncs;
    advance(45000);
    EXPECT_EQ(sync.syncs, afterInit + 1);
}

// A device that waited for the account key syncs the moment the block is lifted; another
// account's block, or a service disposed since, starts nothing.
TEST_F(MessageServiceRealtime, LiftingTheSyncBlockOfItsAccountSyncsAtOnce) {
    chat::SyncPreventionManager::blockSyncForUser(kOwnerA);
    chat::SyncPreventionManager::blockSyncForUser(kOwnerB);
    start();
    const int syncs = sync.syncs;
    chat::SyncPreventionManager::unblockSyncForUser(kOwnerB);
    clock.clock.flush();
    EXPECT_EQ(sync.syncs, syncs);
    chat::SyncPreventionManager::unblockSyncForUser(kOwnerA);
    clock.clock.flush();
    EXPECT_EQ(sync.syncs, syncs + 1);
    chat::SyncPreventionManager::unblockSyncForUser(kOwnerA);  // not blocked any more
    service->dispose();
    chat::SyncPreventionManager::blockSyncForUser(kOwnerA);
    chat::SyncPreventionManager::unblockSyncForUser(kOwnerA);
    clock.clock.flush();
    EXPECT_EQ(sync.syncs, syncs + 1);
    chat::SyncPreventionManager::reset();
}

// Rows written while the channel was down never come over it: a channel joined again, rebuilt
// or rejoined by itself, is followed by a catch-up pass that brings them; the first join of
// an initialize leaves that to the initialize's own backfill.
TEST_F(MessageServiceRealtime, EveryRejoinIsFollowedByACatchUpThatBringsWhatTheChannelMissed) {
    chat::ChatDatabaseStatusStore store{chat::DatabaseService::instance()};
    ScriptedAcknowledgments acks;
    chat::MessageStatusManager statusManager{store, acks, nullptr, signedIn};
    FakeSyncBackend backend;
    FakeIngest ingest;
    RecordingMerge merge;
    chat::SentStatusRefresh sentStatus{backend, statusManager};
    chat::CatchUpSync catchUp{backend, ingest, merge, sentStatus, signedIn};
    ingest.store = [this](const QJsonObject& row) {
        auto m = chat::MessagesCompanion::insert(row.value("id").toString(), row.value("conversation_id").toString(),
                                                 row.value("sender_id").toString(), "text", "delivered", "{}", "[]", "[]");
        m.createdAt = *core::DateTime::tryParse(row.value("created_at").toString());
        db().insert(m);
    };
    sync.pass = [&catchUp] { return catchUp.syncMessages(); };
    const auto at = [](int second) { return QStringLiteral("2025-03-01T10:00:%1+00:00").arg(second, 2, 10, QLatin1Char('0')); };
    prefs.sync.setValue("last_synced_cursor_" + kOwnerA, at(0) + "|" + testId('m', 0));
    backend.table = QJsonArray();

    start();
    // The resend is told of each join after the first, as the catch-up is.
    int rejoins = 0;
    service->setOnRealtimeRejoined([&rejoins] { ++rejoins; });
    const int backfill = sync.syncs;
    current()->report(ChannelStatus::subscribed);
    clock.clock.flush();
    EXPECT_EQ(sync.syncs, backfill) << "the first join of an initialize";
    EXPECT_EQ(rejoins, 0);

    // The channel joined again by itself after its socket came back.
    backend.table->append(serverRow(1, at(5), kChat1));
    current()->report(ChannelStatus::subscribed);
    clock.clock.flush();
    EXPECT_EQ(sync.syncs, backfill + 1);
    EXPECT_EQ(ingest.ingested, QStringList{testId('m', 1)});
    EXPECT_EQ(rejoins, 1);

    // The connection is lost and the channel rebuilt; what was written meanwhile arrives once
    // the new channel joins.
    current()->report(ChannelStatus::channelError, QStringLiteral("the realtime connection was lost"));
    backend.table->append(serverRow(2, at(6), kChat1));
    backend.table->append(serverRow(3, at(9), kChat1));
    advance(2000);
    current()->report(ChannelStatus::subscribed);
    clock.clock.flush();
    EXPECT_EQ(sync.syncs, backfill + 2);
    EXPECT_EQ(ingest.ingested, (QStringList{testId('m', 1), testId('m', 2), testId('m', 3)}));
    EXPECT_EQ(rejoins, 2);
    service.reset();
}

TEST_F(MessageServiceRealtime, ARefreshOfAJoinedChannelOnlyLogs) {
    start();
    current()->report(ChannelStatus::subscribed);
    run(service->quickRefreshSubscription());
    EXPECT_EQ(channels->messages.size(), 1u);
    EXPECT_TRUE(logs.contains("🔄 Refresh skipped — realtime channel already joined"));
    EXPECT_EQ(sync.reconciliations, 1);
}

}  // namespace
