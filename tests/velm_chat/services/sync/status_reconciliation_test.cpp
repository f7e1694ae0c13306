/*
 * Runs whole StatusReconciliation passes over a local database and a scripted server and checks
 * that both sides converge. A pass first asks for the server's statuses of own messages and moves
 * local rows, then asks about received messages and pushes acknowledgments where the server is
 * behind. It also triggers a sweep for the user's own failures and, if another device is linked,
 * clears unread counts of chats read there. The backend logs its questions and the hooks log their
 * effects, so the tests can check what ran and in which order. The unread part is limited by time,
 * which the tests control through the fake clock.
 */
#include "velm_chat/services/sync/status_reconciliation.h"

#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/status/message_status_manager.h"
#include "velm_chat/services/status/message_status_store.h"
#include "velm_chat/services/sync/reconciliation_backend.h"
#include "tests/velm_chat/services/delivery_fixture.h"

#include <gtest/gtest.h>

using namespace velm;
using test::kChat1;
using test::kChat2;
using test::kOwnerA;
using test::kOwnerB;
using test::testId;

namespace {

QString idOf(int n) { return testId('m', n); }

// The server as reconciliation reads it: rows by id, receipts by message id, scripted failures.
class FakeReconciliationBackend final : public chat::ReconciliationBackend {
public:
    QCoro::Task<chat::QueryResult<QJsonArray>> fetchSentStatuses(QStringList ids) override {
        asked << "sent";
        // The failure is a returned result, not an exception, and the question has already been
        // logged, so a test can see that it was asked.
        if (failSent) co_return chat::QueryResult<QJsonArray>::failed("TimeoutException after 10000 ms");
        co_return pick(ids);
    }
    QCoro::Task<chat::QueryResult<QJsonArray>> fetchReceivedStatuses(QStringList ids) override {
        asked << "received";
        co_return pick(ids);
    }
    QCoro::Task<chat::QueryResult<QJsonArray>> fetchDirectReadStates(QStringList ids) override {
        asked << "direct";
        co_return pick(ids);
    }
    // An id without a receipt is left out of the answer, which stands for a message this user has
    // not read. The user id is logged to show whose receipts were asked for.
    QCoro::Task<chat::QueryResult<QJsonArray>> fetchGroupReadReceipts(QString userId, QStringList ids) override {
        asked << "group:" + userId;
        QJsonArray out;
        for (const QString& id : ids) {
            if (receipts.contains(id)) out.append(QJsonObject{{"message_id", id}, {"read_at", receipts.value(id)}});
        }
        co_return chat::QueryResult<QJsonArray>::succeeded(out);
    }
    QCoro::Task<QJsonObject> pushStatuses(QList<QJsonObject> rows) override {
        // Replaces the earlier batch instead of adding to it, so pushed holds the rows of the
        // latest call only.
        pushed = rows;
        co_return QJsonObject{{"success", true},
                              {"results", QJsonObject{{"successful", int(rows.size())}, {"failed", 0}}}};
    }

    // Ids the server does not know are simply missing from the answer, as in a query by id;
    // message 14 below is such a case.
    chat::QueryResult<QJsonArray> pick(const QStringList& ids) {
        QJsonArray out;
        for (const QString& id : ids) {
            if (rows.contains(id)) out.append(rows.value(id));
        }
        return chat::QueryResult<QJsonArray>::succeeded(out);
    }
    void serverStatus(int n, const QString& status, const QJsonObject& extra = {}) {
        // Starts from the extra columns and sets id and status afterwards, so extra cannot
        // override them.
        QJsonObject row = extra;
        row["id"] = idOf(n);
        row["status"] = status;
        rows.insert(idOf(n), row);
    }

    QHash<QString, QJsonObject> rows;
    QHash<QString, QString> receipts;
    bool failSent = false;
    QStringList asked;
    QList<QJsonObject> pushed;
};

class StatusReconciliationTest : public test::DeliveryTest {
protected:
    // Only kChat1 has a single peer. Any other conversation gets an empty answer, as fits the
    // group chat kChat2.
    static QCoro::Task<std::optional<QString>> peerOf(QString conversationId) {
        if (conversationId != kChat1) co_return std::nullopt;
        co_return kOwnerB;
    }
    // The entry is taken by value so that the coroutine frame owns it; the pointer refers to the
    // fixture's events, which outlive the pass.
    static QCoro::Task<> note(QStringList* into, QString entry) {
        *into << entry;
        co_return;
    }
    static QCoro::Task<bool> answer(bool value) { co_return value; }

    QString readAtOf(int n) {
        return db().select("SELECT read_at FROM messages WHERE id = ?", {idOf(n)}).front().value("read_at").toText();
    }
    qint64 unreadOf(const QString& chat) {
        return db().select("SELECT unread_count FROM chats WHERE id = ?", {chat}).front().value("unread_count").toInteger();
    }
    void pass() { run(reconciliation.reconcileMessageStatuses()); }

    chat::ChatDatabaseStatusStore store{chat::DatabaseService::instance()};
    test::ScriptedAcknowledgments acks;
    chat::MessageStatusManager statusManager{store, acks, nullptr, signedIn};
    FakeReconciliationBackend backend;
    QStringList events;
    // The hook reads this on each call, so a test can link a second device between two passes.
    bool linked = false;
    chat::StatusReconciliation::Hooks hooks{
        [](QString conversationId, QString) { return peerOf(conversationId); },
        [this](QString peer, QString conversationId) { return note(&events, "invalidate " + peer + "@" + conversationId); },
        [this](QString id) { events << "resend " + id; },
        [this](QString user) { return note(&events, "own failure sweep " + user); },
        [this](QString) { return answer(linked); }};
    // Declared after everything it is built from, because members are initialised in declaration
    // order.
    chat::StatusReconciliation reconciliation{backend, statusManager, signedIn, hooks};
};

// A pass reads the newest received messages through the instant index, newest first: no
// sort of every delivered or read message, which is most of a large account.
TEST_F(StatusReconciliationTest, TheReceivedCheckReadsTheNewestThroughAnIndexWithoutASort) {
    QString detail;
    // EXPLAIN QUERY PLAN makes SQLite describe its steps instead of running the query. The details
    // of all rows are joined because the index and a sort would be reported in separate rows.
    for (const auto& row :
         db().select("EXPLAIN QUERY PLAN " + chat::StatusReconciliation::receivedAckCheckSql(), {kOwnerA, 50})) {
        detail += row.value("detail").toText() + "\n";
    }
    SCOPED_TRACE(detail.toStdString());
    EXPECT_TRUE(detail.contains("USING INDEX idx_messages_instant"));
    // SQLite names a temporary B-tree in the plan when it has to sort rows itself, so its absence
    // shows that the index already delivers the order.
    EXPECT_FALSE(detail.contains("TEMP B-TREE"));
}

TEST_F(StatusReconciliationTest, MissedStatusEventsAreRepairedBothWays) {
    // Own messages.
    addMessage(1, kOwnerA, "failed");
    addMessage(2, kOwnerA, "delivered");
    addMessage(3, kOwnerA, "sent");
    addMessage(4, kOwnerA, "sent");
    addMessage(5, kOwnerA, "read");
    backend.serverStatus(1, "sent");
    backend.serverStatus(2, "sent");
    // Both times come with the status, and the local row must take over the server's read time
    // instead of the time of the pass.
    backend.serverStatus(3, "read", {{"read_at", "2025-03-01T09:59:00+00:00"}, {"delivered_at", "2025-03-01T09:58:00+00:00"}});
    // The receiver could not decrypt this message. Besides the status change this must invalidate
    // the session with the peer and then send message 4 again, in that order.
    backend.serverStatus(4, "decryption_failed");
    // The rank rule would accept this change from "read" to "decryption_failed", as the last test
    // shows. Row 5 keeps its status because read rows are not selected for the comparison.
    backend.serverStatus(5, "decryption_failed");
    // Received messages.
    addMessage(11, kOwnerB, "read");
    addMessage(12, kOwnerB, "delivered");
    addMessage(13, kOwnerB, "delivered");
    addMessage(14, kOwnerB, "read");
    // Of the four received rows only this one is ahead of the server: 12 is behind it, 13 is
    // equal, and 14 has no server row to compare with.
    backend.serverStatus(11, "delivered");
    backend.serverStatus(12, "read");
    backend.serverStatus(13, "delivered");

    pass();

    EXPECT_EQ(statusOf(1), "sent") << "a failed row the server holds moves up";
    EXPECT_EQ(statusOf(2), "delivered") << "a server behind the local row changes nothing";
    EXPECT_EQ(statusOf(3), "read");
    EXPECT_TRUE(readAtOf(3).startsWith("2025-03-01T09:59:00")) << readAtOf(3).toStdString();
    EXPECT_EQ(statusOf(4), "decryption_failed");
    EXPECT_EQ(statusOf(5), "read") << "read messages are not among the rows compared";
    EXPECT_EQ(events, (QStringList{"invalidate " + kOwnerB + "@" + kChat1, "resend " + idOf(4),
                                   "own failure sweep " + kOwnerA}));

    ASSERT_EQ(backend.pushed.size(), 1) << "only the row the server is behind on";
    const QJsonObject ack = backend.pushed.front();
    EXPECT_EQ(ack.value("message_id"), idOf(11));
    EXPECT_EQ(ack.value("status"), "read");
    EXPECT_EQ(ack.value("read_at"), "2025-03-01T10:00:00.000Z") << "the time of this pass";
    EXPECT_EQ(statusOf(12), "delivered") << "received rows are never moved from here";
}

TEST_F(StatusReconciliationTest, AFailedOrEmptyOwnCheckStillRunsTheLaterSweeps) {
    addMessage(11, kOwnerB, "read");
    // The server stays behind the local "read", since the fake does not apply what is pushed. Both
    // passes below therefore owe one push, which shows that the received check ran.
    backend.serverStatus(11, "sent");
    pass();
    EXPECT_EQ(backend.asked, (QStringList{"received"})) << "no own messages: nothing asked for them";
    EXPECT_EQ(events, QStringList{"own failure sweep " + kOwnerA});
    EXPECT_EQ(backend.pushed.size(), 1);

    addMessage(1, kOwnerA, "sent");
    backend.failSent = true;
    backend.asked.clear();
    backend.pushed.clear();
    events.clear();
    pass();
    EXPECT_EQ(backend.asked, (QStringList{"sent", "received"}));
    EXPECT_EQ(events, QStringList{"own failure sweep " + kOwnerA});
    EXPECT_EQ(backend.pushed.size(), 1);

    // Without a signed-in user the pass must end before its first question and log the failure
    // instead of throwing it at the caller.
    signOut();
    backend.asked.clear();
    pass();
    EXPECT_TRUE(backend.asked.isEmpty());
    EXPECT_TRUE(logs.contains("❌ RECONCILIATION: Failed: "));
}

TEST_F(StatusReconciliationTest, ChatsReadOnAnotherDeviceLoseTheirUnreadCountEvery120Seconds) {
    db().insert(chat::ChatsCompanion::insert(kChat2, "group", "[\"" + kOwnerB + "\"]", "{}", "[]", "{}"));
    addMessage(21, kOwnerB, "delivered", kChat1);
    addMessage(22, kOwnerB, "delivered", kChat1);
    addMessage(31, kOwnerB, "delivered", kChat2);
    // Sets the stored counter of both chats directly. It need not match the number of messages:
    // kChat2 has one message but a count of 2.
    db().execute("UPDATE chats SET unread_count = 2");
    backend.serverStatus(21, "read");
    backend.serverStatus(22, "read");
    // The group message gets a receipt instead of a status row, because read states of group chats
    // are asked for per user through fetchGroupReadReceipts.
    backend.receipts.insert(idOf(31), "2025-03-01T09:59:00+00:00");

    pass();
    EXPECT_EQ(unreadOf(kChat1), 2) << "only this device: nothing to converge with";
    EXPECT_FALSE(backend.asked.contains("direct"));

    linked = true;
    // Moves a full interval on, so the time limit cannot be what decides this pass and only the
    // linked device makes the difference.
    clock.clock.advance(120000);
    backend.asked.clear();
    pass();
    EXPECT_TRUE(backend.asked.contains("direct"));
    EXPECT_TRUE(backend.asked.contains("group:" + kOwnerA));
    EXPECT_EQ(unreadOf(kChat1), 0);
    EXPECT_EQ(unreadOf(kChat2), 0);

    // Puts the counts back so that a further convergence would be visible. After 60 s nothing may
    // happen; after another 60 s exactly 120 s have passed since the last check, which is enough.
    db().execute("UPDATE chats SET unread_count = 1");
    clock.clock.advance(60000);
    backend.asked.clear();
    pass();
    EXPECT_FALSE(backend.asked.contains("direct")) << "a second pass within 120 s";
    EXPECT_EQ(unreadOf(kChat1), 1);
    clock.clock.advance(60000);
    pass();
    EXPECT_TRUE(backend.asked.contains("direct"));
    EXPECT_EQ(unreadOf(kChat1), 0);
}

// The first argument is the local status, the second the server's. "failed" and "pending" rank
// below "sent", "delivered" ranks above it, "decryption_failed" replaces even "read", and equal
// statuses are no update.
TEST(StatusReconciliationRank, FollowsTheReconciliationOrder) {
    using chat::StatusReconciliation;
    EXPECT_TRUE(StatusReconciliation::shouldUpdateLocalStatus("failed", "sent"));
    EXPECT_TRUE(StatusReconciliation::shouldUpdateLocalStatus("pending", "sent"));
    EXPECT_FALSE(StatusReconciliation::shouldUpdateLocalStatus("delivered", "sent"));
    EXPECT_TRUE(StatusReconciliation::shouldUpdateLocalStatus("read", "decryption_failed"));
    EXPECT_FALSE(StatusReconciliation::shouldUpdateLocalStatus("sending", "sending"));
}

}  // namespace
