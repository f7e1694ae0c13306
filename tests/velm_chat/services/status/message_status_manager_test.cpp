/*
 * Runs a MessageStatusManager on the fixture's database and checks which changes of a message's
 * status are written, which are refused, which are acknowledged to the sender and which are parked
 * for a retry. Many tests send changes of message 1 through update(), then compare the row with
 * statusOf(), the acknowledgements with acks.asked or acks.batches, and the parked entries with
 * the status_retry_queue table. Where changes have to overlap, a HeldStore sits between a separate
 * manager and the real store and keeps one change open. The fixture's clock is advanced before the
 * tests look at work that ends after the call itself has answered.
 */
#include "velm_chat/services/status/message_status_manager.h"

#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/status/message_status_store.h"
#include "velm_chat/services/status/status_retry_queue_service.h"
#include "tests/velm_chat/services/delivery_fixture.h"

#include <gtest/gtest.h>

using namespace velm;
using chat::StatusUpdateSource;
using test::kOwnerA;
using test::kOwnerB;
using test::testId;

namespace {

// A store whose next change stays open until the test lets it finish.
class HeldStore final : public chat::MessageStatusStore {
public:
    explicit HeldStore(chat::MessageStatusStore& real) : real_(real) {}
    QCoro::Task<Outcome> apply(QString id, QString status, std::optional<core::DateTime> time, Accept accept) override {
        // Noted before the wait, so the list gives the order in which changes reached the store
        // and includes one that is still held.
        applied << status;
        if (holdNext) {
            // Cleared before the wait, so a second change that arrives during the hold passes
            // straight through to the real store.
            holdNext = false;
            // The copy lives in the coroutine's frame, so putting a new completer into release
            // cannot destroy the one this change is waiting on.
            auto gate = release;
            co_await gate->wait();
        }
        // The real store sees the change only after the hold, and so with the row and the account
        // as they are then. The account switch test depends on this.
        co_return co_await real_.apply(std::move(id), std::move(status), time, std::move(accept));
    }
    std::optional<chat::Message> getMessageById(const QString& id) override { return real_.getMessageById(id); }

    bool holdNext = false;
    // Serves one hold. A test that holds a second change puts a fresh completer here first, since
    // the old one is already completed.
    std::shared_ptr<core::Completer<void>> release = std::make_shared<core::Completer<void>>();
    QStringList applied;

private:
    // Not owned: the wrapped store has to outlive this one.
    chat::MessageStatusStore& real_;
};

class MessageStatusManagerTest : public test::DeliveryTest {
protected:
    // An incoming message in kChat1 with status "sent". Tests that select by conversation have to
    // count it along with the messages they add themselves.
    MessageStatusManagerTest() { addMessage(1); }

    // Runs the change to its end, so it does not suit a change that waits on a held store; those
    // tests keep the task in a PendingTask instead.
    bool update(const QString& status, StatusUpdateSource source, bool force = false,
                std::optional<core::DateTime> time = std::nullopt) {
        return run(manager.updateMessageStatus(testId('m', 1), status, source, force, time));
    }

    chat::ChatDatabaseStatusStore store{chat::DatabaseService::instance()};
    test::ScriptedAcknowledgments acks;
    chat::StatusRetryQueueService retryQueue{chat::DatabaseService::instance()};
    // Declared after store, acks and retryQueue because it is built from them: members are
    // constructed in this order and destroyed in reverse.
    chat::MessageStatusManager manager{store, acks, &retryQueue, signedIn};
};

TEST_F(MessageStatusManagerTest, TheTransitionMatrixOnOneRow) {
    // Y accepted, R accepted only from reconciliation, N refused.
    const QStringList requested{"pending", "sending", "sent", "delivered", "read", "failed", "decryption_failed"};
    // Character i of a verdict belongs to requested[i]. For "sent", NNRYYNY refuses "pending" and
    // "sending", takes "sent" from reconciliation only, accepts "delivered" and "read", refuses
    // "failed" and accepts "decryption_failed". "queued" appears as a stored status only.
    const QList<QPair<QString, QString>> rows{
        {"pending", "RYYYYYY"},  {"sending", "NRYYYYY"}, {"sent", "NNRYYNY"},   {"delivered", "NNNRYNY"},
        {"read", "NNNNRNY"},     {"failed", "RYYYYRY"},  {"decryption_failed", "NYYNNNY"}, {"queued", "NRYYYNY"},
    };
    for (const auto& [stored, verdicts] : rows) {
        for (int i = 0; i < requested.size(); ++i) {
            for (const auto source : {StatusUpdateSource::sync, StatusUpdateSource::reconciliation}) {
                SCOPED_TRACE((stored + " -> " + requested[i] + " from " + chat::statusUpdateSourceName(source)).toStdString());
                // Written anew for each attempt, since an accepted change would otherwise become
                // the stored status of the next one.
                setStatus(1, stored);
                // A refused change answers true as well, so only the row shows which of the two
                // happened.
                EXPECT_TRUE(update(requested[i], source));
                const QChar v = verdicts[i];
                const bool accepted = v == 'Y' || (v == 'R' && source == StatusUpdateSource::reconciliation);
                EXPECT_EQ(statusOf(1), accepted ? requested[i] : stored);
            }
        }
    }
}

TEST_F(MessageStatusManagerTest, ForcedChangesAndTimesOfAcceptedChanges) {
    setStatus(1, "read");
    // "read" to "sent" is an N in the matrix; force overrides it.
    EXPECT_TRUE(update("sent", StatusUpdateSource::realTime, true));
    EXPECT_EQ(statusOf(1), "sent");

    // Reconciliation re-applies an equal status with its new time.
    const auto first = core::DateTime::utc(2025, 1, 2, 3, 4, 5);
    const auto second = core::DateTime::utc(2025, 1, 3, 3, 4, 5);
    EXPECT_TRUE(update("delivered", StatusUpdateSource::reconciliation, false, first));
    // The matrix cannot show this case: with equal statuses the row looks the same whether the
    // change was applied or refused. Here the time tells, because a refused second change would
    // leave deliveredAt at the first one.
    EXPECT_TRUE(update("delivered", StatusUpdateSource::reconciliation, false, second));
    EXPECT_EQ(db().getMessageById(testId('m', 1))->deliveredAt->microsecondsSinceEpoch(), second.microsecondsSinceEpoch());

    // A message that is not stored is no failure; without a session it is one.
    EXPECT_TRUE(run(manager.updateMessageStatus(testId('m', 99), "read", StatusUpdateSource::sync)));
    signOut();
    EXPECT_FALSE(update("read", StatusUpdateSource::sync));
}

TEST_F(MessageStatusManagerTest, AcknowledgementsGoToOtherSendersFromAcknowledgingSourcesOnly) {
    addMessage(2, kOwnerA);
    // asked is the complete list expected from one change, each entry being the kind of
    // acknowledgement and the message id. An empty list means that none may go out.
    struct Case {
        const char* name;
        int message;
        QString status;
        StatusUpdateSource source;
        QStringList asked;
    };
    // The cases run in order on the same rows. After the first, message 1 is "read", so the later
    // "delivered" is refused by the matrix and still acknowledged: the acknowledgement depends on
    // source, sender and requested status, not on whether the row changed.
    const QList<Case> cases{
        {"read from autoRead", 1, "read", StatusUpdateSource::autoRead, {"read:" + testId('m', 1)}},
        {"read again from autoRead: no write, still acknowledged", 1, "read", StatusUpdateSource::autoRead,
         {"read:" + testId('m', 1)}},
        {"delivered from sending", 1, "delivered", StatusUpdateSource::sending, {"delivered:" + testId('m', 1)}},
        {"realtime", 1, "read", StatusUpdateSource::realTime, {}},
        {"sync", 1, "read", StatusUpdateSource::sync, {}},
        {"reconciliation", 1, "read", StatusUpdateSource::reconciliation, {}},
        {"an own message", 2, "read", StatusUpdateSource::autoRead, {}},
        {"a status that is not acknowledged", 1, "failed", StatusUpdateSource::sending, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        acks.asked.clear();
        EXPECT_TRUE(run(manager.updateMessageStatus(testId('m', c.message), c.status, c.source)));
        // The answer for these sources does not wait for the acknowledgement, so the clock moves
        // on before the list is compared. An unwanted acknowledgement gets the same chance to show
        // up.
        clock.clock.advance(10);
        EXPECT_EQ(acks.asked, c.asked);
    }
}

TEST_F(MessageStatusManagerTest, AFailedAcknowledgementIsParkedOnceAndRetriesAnswerItsOutcome) {
    acks.result = false;
    auto queued = [&] {
        return db().select("SELECT source, target_status FROM status_retry_queue WHERE message_id = ?", {testId('m', 1)});
    };
    // Without a time only the log hears of it.
    EXPECT_TRUE(update("read", StatusUpdateSource::autoRead));
    clock.clock.advance(10);
    EXPECT_TRUE(queued().empty());

    // Back to "sent", so the time is the only thing that differs from the first round.
    setStatus(1, "sent");
    EXPECT_TRUE(update("read", StatusUpdateSource::autoRead, false, core::DateTime::now()));
    clock.clock.advance(10);
    ASSERT_EQ(queued().size(), 1u);
    // The entry carries a source of its own that names the failed step, not the autoRead the
    // change came from.
    EXPECT_EQ(queued().front().value("source").toText(), "read_acknowledgment_failed");
    EXPECT_EQ(queued().front().value("target_status").toText(), "read");

    // The retry itself is not parked again, and it answers false so that its entry stays.
    EXPECT_FALSE(update("read", StatusUpdateSource::retry, false, core::DateTime::now()));
    EXPECT_EQ(queued().size(), 1u);
    // The row has been "read" since before the first retry, so the change of answer comes from the
    // acknowledgement alone. Judging a retry by the row would answer true too early, and the
    // sender would not hear of the read.
    acks.result = true;
    EXPECT_TRUE(update("read", StatusUpdateSource::retry, false, core::DateTime::now()));
}

TEST_F(MessageStatusManagerTest, HeldChangesAnswerFalseAndTheNewestLands) {
    HeldStore held(store);
    // Works on the held store and has no retry queue; the fixture's own manager takes no part in
    // this test.
    chat::MessageStatusManager gate(held, acks, nullptr, signedIn);
    const QString id = testId('m', 1);
    held.holdNext = true;
    test::PendingTask<bool> first(gate.updateMessageStatus(id, "delivered", StatusUpdateSource::sync));
    ASSERT_FALSE(first.done());

    // first has the message, so this change is queued. When newer arrives 30 ms later it takes the
    // queued place: older is answered false at once and never reaches the store, which is why
    // "sending" is missing from held.applied below.
    test::PendingTask<bool> older(gate.updateMessageStatus(id, "sending", StatusUpdateSource::sync));
    clock.clock.advance(30);
    test::PendingTask<bool> newer(gate.updateMessageStatus(id, "read", StatusUpdateSource::autoRead));
    ASSERT_TRUE(older.done());
    EXPECT_FALSE(older.value());
    EXPECT_FALSE(newer.done());

    // Still locked when its time comes: queued again, applied once the first change ends.
    clock.clock.advance(100);
    EXPECT_FALSE(newer.done());
    held.release->complete();
    ASSERT_TRUE(first.done());
    EXPECT_TRUE(first.value());
    // first ends within complete() itself. newer was put back in the queue, so the clock has to
    // move before it is applied.
    clock.clock.advance(100);
    ASSERT_TRUE(newer.done());
    EXPECT_TRUE(newer.value());
    EXPECT_EQ(held.applied, (QStringList{"delivered", "read"}));
    EXPECT_EQ(statusOf(1), "read");

    // Realtime changes wait once, then go ahead; dispose answers queued changes with false.
    held.holdNext = true;
    held.release = std::make_shared<core::Completer<void>>();
    test::PendingTask<bool> running(gate.updateMessageStatus(id, "read", StatusUpdateSource::reconciliation));
    // Passed as a forced reconciliation change. It is done after 50 ms although running still has
    // the message, while the unforced sync change after it gets its answer from dispose().
    test::PendingTask<bool> realtime(gate.updateMessageStatus(id, "read", StatusUpdateSource::reconciliation, true));
    test::PendingTask<bool> waiting(gate.updateMessageStatus(id, "read", StatusUpdateSource::sync));
    clock.clock.advance(50);
    ASSERT_TRUE(realtime.done());
    EXPECT_TRUE(realtime.value());
    gate.dispose();
    ASSERT_TRUE(waiting.done());
    EXPECT_FALSE(waiting.value());
    // running was already inside the store, so it is not among the queued changes that dispose()
    // answers; it ends when the gate opens.
    held.release->complete();
    EXPECT_TRUE(running.done());
}

TEST_F(MessageStatusManagerTest, MarkingAConversationReadTouchesOnlyIncomingSentOrDelivered) {
    int n = 10;
    // The numbers follow the list: 10 "sent", 11 "delivered", 12 "read", 13 "sending", 14
    // "failed", 15 "pending", 16 "decryption_failed". Then 17 is an own message and 18 lies in
    // another chat. With message 1 of the fixture, that leaves 1, 10 and 11 to be marked.
    for (const QString status : {"sent", "delivered", "read", "sending", "failed", "pending", "decryption_failed"}) {
        addMessage(n++, kOwnerB, status);
    }
    addMessage(n++, kOwnerA, "sent");
    addMessage(n++, kOwnerB, "sent", test::kChat2);
    EXPECT_TRUE(run(manager.markConversationAsRead(test::kChat1)));
    ASSERT_EQ(acks.batches.size(), 1u);
    QStringList acknowledged;
    for (const auto& e : acks.batches.front()) acknowledged << e.value("message_id").toString();
    EXPECT_EQ(acknowledged, (QStringList{testId('m', 1), testId('m', 10), testId('m', 11)}));
    for (int i : {1, 10, 11}) EXPECT_EQ(statusOf(i), "read");
    EXPECT_EQ(statusOf(13), "sending");
    EXPECT_EQ(statusOf(16), "decryption_failed");
    EXPECT_EQ(statusOf(17), "sent");
    EXPECT_EQ(statusOf(18), "sent");

    // Nothing left: no remote call.
    EXPECT_TRUE(run(manager.markConversationAsRead(test::kChat1)));
    EXPECT_EQ(acks.batches.size(), 1u);
}

// A row this device could not decrypt is never read here: its sender would see the read
// mark of a message nobody read. It stays "delivered" for the re-encryption to fill in.
TEST_F(MessageStatusManagerTest, UndecryptedRowsAreNeitherMarkedNorAcknowledgedRead) {
    // These two hold a placeholder where the text should be; message 22 below stands for a text
    // message whose content is empty.
    const QList<QPair<int, QString>> unreadable{{20, "🔐 Message encrypted - refresh keys needed"}, {21, "🔐"}};
    for (const auto& [n, content] : unreadable) {
        addMessage(n, kOwnerB, "delivered");
        db().execute("UPDATE messages SET content = ?, is_encrypted = 1 WHERE id = ?", {content, testId('m', n)});
    }
    addMessage(22, kOwnerB, "delivered");
    db().execute("UPDATE messages SET content = '', is_encrypted = 1, type = 'text' WHERE id = ?", {testId('m', 22)});
    // The is_encrypted flag alone does not make a row unreadable: this one has it too, but its
    // content is there, so it is marked and acknowledged like other messages.
    addMessage(23, kOwnerB, "delivered");
    db().execute("UPDATE messages SET content = 'a caption', is_encrypted = 1 WHERE id = ?", {testId('m', 23)});

    for (int n : {20, 21, 22}) {
        SCOPED_TRACE(n);
        acks.asked.clear();
        EXPECT_TRUE(run(manager.updateMessageStatus(testId('m', n), "read", StatusUpdateSource::autoRead)));
        clock.clock.advance(10);
        EXPECT_EQ(statusOf(n), "delivered");
        EXPECT_TRUE(acks.asked.isEmpty());
    }
    EXPECT_TRUE(run(manager.markConversationAsRead(test::kChat1)));
    ASSERT_EQ(acks.batches.size(), 1u);
    QStringList acknowledged;
    for (const auto& e : acks.batches.front()) acknowledged << e.value("message_id").toString();
    EXPECT_EQ(acknowledged, (QStringList{testId('m', 1), testId('m', 23)}));
    for (int n : {20, 21, 22}) EXPECT_EQ(statusOf(n), "delivered");
    // The skipped reads are not parked for a later attempt either.
    EXPECT_TRUE(db().select("SELECT id FROM status_retry_queue").empty());
}

TEST_F(MessageStatusManagerTest, ManyReadsMarkedReadWhileOfflineEachWaitInTheRetryQueue) {
    // Numbers 100 to 349 are 250 messages; message 1 of the fixture makes the 251 expected below.
    for (int i = 100; i < 350; ++i) addMessage(i);
    acks.result = false;
    // The failed batch neither undoes the local change nor turns the answer to false. What the
    // senders have not heard is kept as one queue entry per message.
    EXPECT_TRUE(run(manager.markConversationAsRead(test::kChat1)));
    ASSERT_EQ(acks.batches.size(), 1u);
    EXPECT_EQ(acks.batches.front().size(), 251);
    EXPECT_EQ(statusOf(349), "read");
    const auto rows = db().select("SELECT COUNT(*) AS n FROM status_retry_queue WHERE source = 'batch_read_failed'"
                                  " AND target_status = 'read'");
    EXPECT_EQ(rows.front().value("n").toInteger(), 251);

    // Without a current user nothing is selected.
    db().execute("UPDATE users SET is_current_user = 0");
    addMessage(400);
    EXPECT_TRUE(run(manager.markConversationAsRead(test::kChat1)));
    EXPECT_EQ(statusOf(400), "sent");
}

// Account A's changes of a message in flight while A signs out and B, whose database
// holds a message with the same id (both took part in the chat on this device), signs in:
// none of them lands in B's database or acknowledges anything under B.
TEST_F(MessageStatusManagerTest, ChangesInFlightAtAnAccountSwitchWriteNothingInTheNextAccount) {
    QString user = test::kOwnerA;
    // Reads user at each call, so the assignment further down switches the account for a manager
    // that already exists.
    chat::SignedInUserSource who = [&user] { return std::optional<QString>(user); };
    HeldStore held(store);
    chat::MessageStatusManager gate(held, acks, &retryQueue, who);
    const QString id = testId('m', 1);
    // A failing acknowledgement that carries a time gets parked, so one sent by mistake would show
    // up in the retry queue as well as in asked.
    acks.result = false;
    held.holdNext = true;
    test::PendingTask<bool> applying(gate.updateMessageStatus(id, "delivered", StatusUpdateSource::autoRead, false,
                                                              core::DateTime::now()));
    // applying is stopped inside the store, while this change and the next find the message taken
    // and wait outside it. The switch thus meets changes at both points.
    test::PendingTask<bool> realtime(gate.updateMessageStatus(id, "read", StatusUpdateSource::realTime));
    test::PendingTask<bool> queued(gate.updateMessageStatus(id, "read", StatusUpdateSource::autoRead, false,
                                                            core::DateTime::now()));
    ASSERT_FALSE(applying.done());

    signOut();
    user = test::kOwnerB;
    run(chat::ChatSession::install(chat::AccountId(test::kOwnerB), chat::SessionOwner::host));
    // Follows install(), so that chat and message go into B's database. There the message comes
    // from A and is incoming, so a stray "read" would be an acceptable change of it.
    db().insert(test::ChatDbFixture::direct(test::kChat1, test::kOwnerA));
    addMessage(1, test::kOwnerA);
    // The clock moves before and after the gate opens, giving the waiting changes a chance to run
    // under B both while the message is taken and once it is free.
    clock.clock.advance(50);
    held.release->complete();
    clock.clock.advance(200);
    ASSERT_TRUE(applying.done() && realtime.done() && queued.done());
    EXPECT_FALSE(applying.value());
    // This is B's row by now, still as it was inserted.
    EXPECT_EQ(statusOf(1), "sent");
    EXPECT_TRUE(acks.asked.isEmpty()) << acks.asked.join(", ").toStdString();
    EXPECT_TRUE(db().select("SELECT id FROM status_retry_queue").empty());
}

}  // namespace
