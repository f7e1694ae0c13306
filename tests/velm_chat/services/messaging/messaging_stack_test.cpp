// The assembled messaging service: what its channels and timers hand on reaches the real
// receiving side and sync, over fakes at the backend's edges only.
#include "core/completer.h"
#include "tests/velm_chat/services/inbound/inbound_fixture.h"
#include "tests/velm_chat/services/messaging/messaging_fixture.h"
#include "tests/velm_chat/services/sync/sync_test_doubles.h"
#include "platform/preferences.h"
#include "velm_chat/services/data/conversation_resolution.h"
#include "velm_chat/services/messaging/decryption_reports.h"
#include "velm_chat/services/messaging/messaging_stack.h"
#include "velm_chat/services/sync/reconciliation_backend.h"
#include "velm_chat/services/transfer/background_download_manager.h"

#include <QJsonArray>

using namespace velm;
using namespace velm::test;
using supabase::PostgresChangeEvent;

namespace {

// Answers every read with no rows and records which kinds were asked.
class QuietReconciliationBackend final : public chat::ReconciliationBackend {
public:
    QCoro::Task<chat::QueryResult<QJsonArray>> fetchSentStatuses(QStringList) override {
        if (!sentReply) return nothing("sent");
        return heldSent();
    }
    QCoro::Task<chat::QueryResult<QJsonArray>> fetchReceivedStatuses(QStringList) override { return nothing("received"); }
    QCoro::Task<chat::QueryResult<QJsonArray>> fetchDirectReadStates(QStringList) override { return nothing("direct"); }
    QCoro::Task<chat::QueryResult<QJsonArray>> fetchGroupReadReceipts(QString, QStringList) override {
        return nothing("group");
    }
    QCoro::Task<QJsonObject> pushStatuses(QList<QJsonObject>) override { co_return QJsonObject{{"success", true}}; }

    QStringList asked;
    // Set: the sent statuses are answered only when the test completes it, with sentRows.
    std::shared_ptr<core::Completer<void>> sentReply;
    QJsonArray sentRows;

private:
    QCoro::Task<chat::QueryResult<QJsonArray>> heldSent() {
        asked << "sent";
        auto reply = sentReply;
        co_await reply->wait();
        co_return chat::QueryResult<QJsonArray>::succeeded(sentRows);
    }
    QCoro::Task<chat::QueryResult<QJsonArray>> nothing(QString kind) {
        asked << kind;
        co_return chat::QueryResult<QJsonArray>::succeeded(QJsonArray());
    }
};

// Records the downloads started instead of fetching anything.
class RecordingDownloads final : public chat::BackgroundDownloadManager {
public:
    RecordingDownloads() { chat::BackgroundDownloadManager::install(this); }
    ~RecordingDownloads() override { chat::BackgroundDownloadManager::install(nullptr); }
    QCoro::Task<std::optional<QString>> startMediaDownload(std::optional<qint64>, bool, QJsonObject metadata, QString url,
                                                           QString messageId, QString type, std::optional<qint64>,
                                                           bool) override {
        started << messageId + " " + url + " " + metadata.value("iv").toString() + " " + type;
        co_return QStringLiteral("task");
    }
    QStringList started;
};

class MessagingStackTest : public MessagingTest {
protected:
    MessagingStackTest() {
        transport->handler = [](const supabase::HttpRequest& r) {
            if (r.url.path().endsWith("/rpc/update_message_status_batch")) return promotedAll(r);
            return supabase::HttpResponse{200, {{"Content-Type", "application/json"}}, "[]"};
        };
        inboundBackend->profiles[kOwnerB] = QJsonObject{{"id", kOwnerB}, {"username", "bob"}, {"display_name", "Bob"}};
        db().insert(ChatDbFixture::user(1, "bob_user"));
    }

    std::shared_ptr<chat::MessageService> build() {
        chat::MessagingStackParts parts;
        parts.service = deps();
        parts.encryption = std::shared_ptr<chat::EncryptionService>(accountA->freshService());
        parts.inboundBackend = inboundBackend;
        parts.syncBackend = syncBackend;
        parts.reconciliationBackend = reconciliationBackend;
        parts.backendUrl = [] { return kBackendUrl; };
        return chat::buildMessagingStack(chat::DatabaseService::instance(), std::move(parts));
    }
    QJsonObject encryptedRow(int n, const QString& text) {
        const chat::EncryptedData sealed = run(accountB->service->encryptMessage(text, kOwnerB, kOwnerA, kChat1));
        QJsonObject row = serverRow(n, "2026-03-01T10:00:00.000Z");
        row["content"] = "";
        row["is_encrypted"] = true;
        row["message_type"] = "text";
        row["encrypted_content"] = sealed.encryptedContent;
        row["encryption_metadata"] = QJsonObject{{"iv", sealed.iv}};
        return row;
    }
    std::optional<chat::Message> stored(int n) { return db().getMessageById(testId('m', n)); }
    // The ids the status batch calls carried with that status.
    QStringList acknowledged(const QString& status) const {
        QStringList ids;
        for (const auto& call : calls("update_message_status_batch")) {
            for (const QJsonValue& update : updatesOf(call)) {
                const QJsonObject row = update.toObject();
                if (row["status"] == status) ids << row["message_id"].toString();
            }
        }
        return ids;
    }

    std::shared_ptr<FakeInboundBackend> inboundBackend = std::make_shared<FakeInboundBackend>();
    std::shared_ptr<FakeSyncBackend> syncBackend = std::make_shared<FakeSyncBackend>();
    std::shared_ptr<QuietReconciliationBackend> reconciliationBackend = std::make_shared<QuietReconciliationBackend>();
};

TEST_F(MessagingStackTest, TheChannelsHandTheirRowsAndReceiptsToTheReceivingSide) {
    auto messages = build();
    run(messages->initialize());
    auto channel = channels->lastMessages();
    ASSERT_TRUE(channel);

    // A new row of B's: decrypted, stored delivered and acknowledged.
    channel->emitRow(PostgresChangeEvent::insert, "messages", encryptedRow(1, "hello"));
    run(core::sleep(200));
    ASSERT_TRUE(stored(1));
    EXPECT_EQ(stored(1)->content, QStringLiteral("hello"));
    EXPECT_EQ(stored(1)->status, QStringLiteral("delivered"));
    EXPECT_TRUE(acknowledged("delivered").contains(testId('m', 1)));

    // The server row of an own message moves on; then B's read receipt arrives.
    addMessage(2, kOwnerA, "sent");
    channel->emitRow(PostgresChangeEvent::update, "messages",
                     {{"id", testId('m', 2)}, {"sender_id", kOwnerA}, {"conversation_id", kChat1}, {"status", "delivered"}},
                     {{"id", testId('m', 2)}, {"status", "sent"}});
    run(core::sleep(200));
    EXPECT_EQ(statusOf(2), "delivered");
    channels->lastReceipts()->emitBroadcast(
        "read", {{"v", 1}, {"s", "read"}, {"r", kOwnerB}, {"c", kChat1}, {"ids", QJsonArray{testId('m', 2)}}});
    run(core::sleep(200));
    EXPECT_EQ(statusOf(2), "read");

    // The service was given a status retry queue of the stack's.
    run(messages->processStatusRetryQueueImmediately());
    EXPECT_FALSE(logs.contains("❌ Failed to process status retry queue on reconnect"));
}

TEST_F(MessagingStackTest, TheInitialAndPeriodicSyncFeedTheRouterAndTheReconciliationRuns) {
    syncBackend->page = QJsonArray{serverRow(3, "2026-03-01T10:00:00.000Z")};
    auto messages = build();
    run(messages->initialize());
    run(core::sleep(200));
    EXPECT_EQ(syncBackend->asked.size(), 1u) << "the initial backfill";
    ASSERT_TRUE(stored(3)) << "the page's row went through the ingest";
    EXPECT_EQ(stored(3)->content, QStringLiteral("hello"));
    EXPECT_EQ(stored(3)->status, QStringLiteral("delivered"));

    // The same row again is skipped by the router; a new one is stored. An own message
    // waits for the reconciliation.
    addMessage(7, kOwnerA, "sent");
    syncBackend->page = QJsonArray{serverRow(3, "2026-03-01T10:00:00.000Z"), serverRow(4, "2026-03-01T10:00:01.000Z")};
    advance(chat::MessageService::kPeriodicSyncMs);
    run(core::sleep(200));
    EXPECT_EQ(syncBackend->asked.size(), 2u);
    ASSERT_TRUE(stored(4));
    EXPECT_EQ(db().select("SELECT COUNT(*) AS n FROM messages WHERE sender_id = ?", {kOwnerB}).front().value("n").toInteger(), 2);
    EXPECT_TRUE(reconciliationBackend->asked.contains("sent")) << "the 30 s reconciliation ran";
}

// Accepting a group invitation forgets the joined-at time the ingest cached while it was
// pending: the group's next messages are stored, not dropped as out of period until a restart.
TEST_F(MessagingStackTest, ForgettingTheOwnJoinedAtTimeReachesTheIngest) {
    db().insert(chat::groupChatRow(kGroup, "Class", std::nullopt, {kOwnerA, kOwnerB}));
    inboundBackend->participants[kGroup] = QJsonObject{{"joined_at", "2026-01-01T00:00:00Z"}, {"invite_status", "pending"}};
    auto messages = build();
    run(messages->initialize());
    auto channel = channels->lastMessages();
    ASSERT_TRUE(channel);
    const auto groupRow = [](int n, const char* at) {
        QJsonObject row = serverRow(n, at, kGroup);
        row.remove("recipient_id");
        row["encryption_epoch"] = 1;
        return row;
    };
    channel->emitRow(PostgresChangeEvent::insert, "messages", groupRow(11, "2026-03-01T10:00:00.000Z"));
    run(core::sleep(200));
    EXPECT_FALSE(stored(11)) << "dropped while the invitation is pending";

    inboundBackend->participants[kGroup] = QJsonObject{{"joined_at", "2026-03-01T09:00:00Z"}, {"invite_status", "accepted"}};
    messages->invalidateOwnJoinedAtCache(kGroup);
    channel->emitRow(PostgresChangeEvent::insert, "messages", groupRow(12, "2026-03-01T10:00:05.000Z"));
    run(core::sleep(200));
    EXPECT_TRUE(stored(12));
}

// The receiving side lives exactly as long as the last holder of the service: a row that
// arrives after the last one let go touches nothing.
TEST_F(MessagingStackTest, TheReceivingSideLivesAsLongAsTheService) {
    auto messages = build();
    run(messages->initialize());
    auto channel = channels->lastMessages();
    std::shared_ptr<chat::MessageService> held = messages;
    messages.reset();
    channel->emitRow(PostgresChangeEvent::insert, "messages", encryptedRow(5, "still here"));
    run(core::sleep(200));
    ASSERT_TRUE(stored(5));

    held.reset();
    EXPECT_TRUE(channel->left) << "the service was disposed with its stack";
    channel->emitRow(PostgresChangeEvent::insert, "messages", encryptedRow(6, "too late"));
    run(core::sleep(200));
    EXPECT_FALSE(stored(6));
}

// The stack's own neighbours of the ingest: a message that does not decrypt is reported
// to the backend, so that its sender re-encrypts it.
TEST_F(MessagingStackTest, AnUndecryptableRowIsReportedToTheBackend) {
    auto messages = build();
    run(messages->initialize());
    QJsonObject row = encryptedRow(10, "lost");
    row["encrypted_content"] = "bm90IGEgY2lwaGVydGV4dA==";
    channels->lastMessages()->emitRow(PostgresChangeEvent::insert, "messages", row);
    run(core::sleep(10000));
    ASSERT_TRUE(stored(10));
    EXPECT_TRUE(stored(10)->content.value_or(QString()).startsWith(QStringLiteral("🔐")));
    EXPECT_TRUE(acknowledged("decryption_failed").contains(testId('m', 10)));
}

// An ingest waiting on the sender's profile when the last holder lets go of the service
// (every sign-in does): the stack stays until the ingest ended, and that ingest stores
// nothing for a service that is gone.
TEST_F(MessagingStackTest, AnIngestWaitingWhenTheStackIsFreedEndsWithoutTouchingIt) {
    inboundBackend->profileDelayMs = 1000;
    auto messages = build();
    run(messages->initialize());
    auto channel = channels->lastMessages();
    channel->emitRow(PostgresChangeEvent::insert, "messages", encryptedRow(8, "in flight"));
    run(core::sleep(100));
    ASSERT_EQ(inboundBackend->profileFetches, 1);
    // As the root state lets go of the last account's service at a sign-in.
    messages->dispose();
    messages.reset();
    EXPECT_TRUE(channel->left);
    run(core::sleep(2000));
    EXPECT_FALSE(stored(8));
    EXPECT_TRUE(logs.contains("⏭️ INGEST: " + testId('m', 8) +
                              " dropped — the account it arrived for is no longer the signed-in one"));
}

// A group key fetch a new epoch started, still waiting when the stack is freed, ends
// without reaching into the freed stack (the sanitizer run sees any read of it).
TEST_F(MessagingStackTest, AGroupKeyFetchWaitingWhenTheStackIsFreedEndsWithoutTouchingIt) {
    auto hold = std::make_shared<core::Completer<void>>();
    keys->holdGroupReads = hold;
    auto messages = build();
    run(messages->initialize());
    const int readsBefore = keys->groupReads;
    channels->lastMessages()->emitRow(PostgresChangeEvent::insert, "group_encryption_epochs",
                                      QJsonObject{{"conversation_id", "group-1"}, {"epoch", 2}});
    run(core::sleep(100));
    ASSERT_GT(keys->groupReads, readsBefore) << "the fetch is waiting";
    messages->dispose();
    messages.reset();
    hold->complete();
    run(core::sleep(500));
    EXPECT_TRUE(logs.contains("onRemoteGroupEpochInserted: could not load epoch 2 yet: ")) << "the fetch ended";
}

// An ingest started for A that ends after C signed in writes nothing into C's database,
// neither the message nor its sender's profile.
TEST_F(MessagingStackTest, AnIngestOfOneAccountNeverLandsInTheNextOnesDatabase) {
    const QString ownerC = QStringLiteral("33333333-3333-4333-8333-333333333333");
    inboundBackend->profileDelayMs = 1000;
    auto messages = build();
    run(messages->initialize());
    channels->lastMessages()->emitRow(PostgresChangeEvent::insert, "messages", encryptedRow(9, "for A"));
    run(core::sleep(100));
    signOut();
    user = ownerC;
    run(chat::ChatSession::install(chat::AccountId(ownerC), chat::SessionOwner::host));
    run(core::sleep(2000));
    EXPECT_FALSE(stored(9));
    EXPECT_FALSE(chat::DatabaseService::instance().getUserById(kOwnerB));
    messages.reset();
}

// A reconciliation pass still waiting on the server when the service is disposed (every
// sign-out does) ends there: the answer changes no row, and the pass asks the server and
// the database nothing more, neither the own-failure sweep nor the received statuses.
TEST_F(MessagingStackTest, APassWaitingWhenTheServiceIsDisposedReadsAndWritesNothingAfter) {
    addMessage(7, kOwnerA, "sent");
    addMessage(8, kOwnerB, "delivered");
    auto messages = build();
    run(messages->initialize());
    reconciliationBackend->asked.clear();
    reconciliationBackend->sentReply = std::make_shared<core::Completer<void>>();
    reconciliationBackend->sentRows = QJsonArray{QJsonObject{{"id", testId('m', 7)}, {"status", "read"}}};
    core::start(messages->reconcileMessageStatuses(), "pass");
    run(core::sleep(100));
    ASSERT_EQ(reconciliationBackend->asked, QStringList{"sent"}) << "the pass waits on the server";

    messages->dispose();
    const std::size_t requests = transport->requests.size();
    reconciliationBackend->sentReply->complete();
    run(core::sleep(1000));
    EXPECT_EQ(statusOf(7), "sent");
    EXPECT_EQ(reconciliationBackend->asked, QStringList{"sent"});
    ASSERT_EQ(transport->requests.size(), requests);
}

// A picture queued for a later report whose server row still does not decrypt when the drain
// after the start merges it again: its download starts again from that row.
TEST_F(MessagingStackTest, AQueuedPictureThatStillDoesNotReadIsDownloadedAgainFromItsServerRow) {
    RecordingDownloads downloads;
    auto picture = ChatDbFixture::message(10, kChat1, kOwnerB);
    picture.type = QStringLiteral("image");
    picture.content = QStringLiteral("🔐 Encrypted message");
    db().insert(picture);
    QJsonObject row = encryptedRow(10, "lost");
    row["encrypted_content"] = "bm90IGEgY2lwaGVydGV4dA==";
    row["message_type"] = "image";
    row["media_url"] = "https://media.example/a.enc";
    row["encryption_metadata"] = QJsonObject{{"iv", "iv-1"}};
    inboundBackend->messageRows.append(row);
    platform::Preferences::instance().update(chat::DecryptionReports::queueKey(kOwnerA), [](const std::optional<QJsonValue>&) {
        return std::optional<QJsonValue>(QJsonArray{testId('m', 10)});
    });
    auto messages = build();
    run(messages->initialize());
    run(core::sleep(10000));
    EXPECT_EQ(downloads.started, QStringList{testId('m', 10) + " https://media.example/a.enc iv-1 image"});
}

}  // namespace

namespace {

// A new group key makes the conversation's stale rows read again, the newest first: forty
// older rows that never decrypt do not keep a newer one on its placeholder for good.
TEST_F(MessagingStackTest, ANewKeyRetriesTheNewestUndecryptedRowsFirst) {
    const core::DateTime base = core::DateTime::utc(2026, 3, 1, 10, 0, 0);
    for (int n = 1; n <= 41; ++n) {
        auto m = ChatDbFixture::message(n, kChat1, kOwnerB);
        m.content = QStringLiteral("🔐 Message encrypted - refresh keys needed");
        m.isEncrypted = true;
        m.createdAt = base.addSeconds(n);
        db().insert(m);
        // The older forty stay unreadable on the server too.
        QJsonObject row = encryptedRow(n, n == 41 ? QStringLiteral("readable at last") : QStringLiteral("lost"));
        if (n < 41) row["encrypted_content"] = "bm90IGEgY2lwaGVydGV4dA==";
        inboundBackend->messageRows.append(row);
    }
    auto messages = build();
    run(messages->initialize());
    run(core::sleep(10000));
    ASSERT_EQ(stored(41)->content, QStringLiteral("🔐 Message encrypted - refresh keys needed"));
    channels->lastMessages()->emitRow(PostgresChangeEvent::insert, "group_encryption_epochs",
                                      QJsonObject{{"conversation_id", kChat1}, {"epoch", 2}});
    run(core::sleep(10000));
    EXPECT_EQ(stored(41)->content, QStringLiteral("readable at last"));
}

}  // namespace
