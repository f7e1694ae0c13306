#include "velm_chat/services/status/status_retry_queue_service.h"

#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/status/message_status_manager.h"
#include "velm_chat/services/status/message_status_store.h"
#include "tests/support/fake_connectivity.h"
#include "tests/velm_chat/services/delivery_fixture.h"

#include <gtest/gtest.h>

using namespace velm;
using chat::StatusRetryQueueService;
using test::testId;

namespace {

// Acknowledgements of reads that stay open until the test answers them.
class HeldAcknowledgments final : public chat::DeliveryAcknowledgmentService {
public:
    HeldAcknowledgments() : DeliveryAcknowledgmentService([] { return std::optional<QString>(test::kOwnerA); }) {}
    QCoro::Task<bool> acknowledgeRead(QString, QString messageId, QString) override {
        asked << messageId;
        auto gate = answer;
        co_await gate->wait();
        co_return true;
    }
    QStringList asked;
    std::shared_ptr<core::Completer<void>> answer = std::make_shared<core::Completer<void>>();
};

class StatusRetryQueueTest : public test::DeliveryTest {
protected:
    struct Row {
        int retryCount = -1;  // -1: gone
        qint64 dueInMs = 0;
    };
    Row entry(int n) {
        const auto rows = db().select("SELECT retry_count, next_retry_at FROM status_retry_queue WHERE message_id = ?",
                                      {testId('m', n)});
        if (rows.empty()) return {};
        // The table's text columns keep the numbers as decimal text.
        auto number = [](const chat::sqlite::SqlValue& v) { return v.isText() ? v.toText().toLongLong() : v.toInteger(); };
        return {int(number(rows.front().value("retry_count"))),
                number(rows.front().value("next_retry_at")) - clock.clock.nowMs()};
    }
    void queue(StatusRetryQueueService& service, int n) {
        run(service.queueStatusUpdate(testId('m', n), QJsonObject{{"senderId", test::kOwnerB}}, "read_acknowledgment_failed",
                                      "read", core::DateTime::now()));
    }

    test::FakeConnectivity connectivity{{"wifi"}};
    chat::ChatDatabaseStatusStore store{chat::DatabaseService::instance()};
    test::ScriptedAcknowledgments acks;
};

TEST_F(StatusRetryQueueTest, EntriesSurviveANewInstanceAndBackOff10To80sBeforeTheyGo) {
    {
        StatusRetryQueueService first(chat::DatabaseService::instance());
        queue(first, 99);  // a message that never arrives here
    }
    StatusRetryQueueService service(chat::DatabaseService::instance());
    // No timer runs at start.
    clock.clock.advance(60000);
    EXPECT_EQ(entry(99).retryCount, 0);
    run(service.processQueueOnAppForeground());
    EXPECT_EQ(entry(99).retryCount, 1);
    EXPECT_EQ(entry(99).dueInMs, 10000);
    // From here the service's own timer runs each pass.
    for (const auto& [count, due] : {std::pair{2, 20000}, {3, 40000}, {4, 80000}}) {
        clock.clock.advance(entry(99).dueInMs + 100);
        EXPECT_EQ(entry(99).retryCount, count);
        EXPECT_EQ(entry(99).dueInMs, due);
    }
    clock.clock.advance(80100);
    EXPECT_EQ(entry(99).retryCount, -1);
}

TEST_F(StatusRetryQueueTest, AnEntryStaysUntilTheAcknowledgementItRepeatsWentOut) {
    addMessage(1);
    chat::MessageStatusManager manager(store, acks, nullptr, signedIn);
    StatusRetryQueueService service(chat::DatabaseService::instance());
    service.setSharedServices(&acks, &manager);
    acks.result = false;
    queue(service, 1);
    clock.clock.advance(5100);
    EXPECT_EQ(statusOf(1), "read");
    EXPECT_EQ(acks.asked, QStringList{"read:" + testId('m', 1)});
    EXPECT_EQ(entry(1).retryCount, 1);
    // The next attempt finds the status applied already and still repeats the acknowledgement.
    acks.result = true;
    clock.clock.advance(10100);
    EXPECT_EQ(acks.asked.size(), 2);
    EXPECT_EQ(entry(1).retryCount, -1);
}

TEST_F(StatusRetryQueueTest, OfflinePassesTouchNothingAndOldEntriesArePurged) {
    StatusRetryQueueService service(chat::DatabaseService::instance());
    queue(service, 98);
    const qint64 now = clock.clock.nowMs();
    // Written by an older run, its numbers kept as text; one of them queued 25 hours ago.
    db().execute("INSERT INTO status_retry_queue (id, message_id, target_status, target_timestamp, retry_count,"
                 " next_retry_at, source, metadata, created_at, updated_at) VALUES (?, ?, 'read', ?, '2', ?, 's', '{}', ?, ?)",
                 {QString(testId('q', 1)), testId('m', 97), QString::number(now), QString::number(now + 3600000),
                  QString::number(now - 25 * 3600000LL), QString::number(now)});
    connectivity.deliver({"none"});
    clock.clock.advance(5100);
    EXPECT_EQ(entry(98).retryCount, 0);
    EXPECT_EQ(entry(97).retryCount, 2);

    connectivity.deliver({"wifi"});
    run(service.processQueueOnNetworkReconnect());
    EXPECT_EQ(entry(98).retryCount, 1);
    EXPECT_EQ(entry(97).retryCount, -1);
}

// A's pass is waiting on an acknowledgement when A signs out and B, whose database holds
// the same messages, signs in: the pass stops there, B's rows stay as they were, and A's
// entries wait in A's queue for A's next pass.
TEST_F(StatusRetryQueueTest, APassWhoseAccountChangedMidwayLeavesTheRestToThatAccount) {
    QString user = test::kOwnerA;
    chat::SignedInUserSource who = [&user] { return std::optional<QString>(user); };
    HeldAcknowledgments held;
    chat::MessageStatusManager manager(store, held, nullptr, who);
    StatusRetryQueueService service(chat::DatabaseService::instance());
    service.setSharedServices(&held, &manager);
    for (int n : {1, 2}) {
        addMessage(n);
        queue(service, n);
    }
    clock.clock.advance(5100);
    ASSERT_EQ(held.asked, QStringList{testId('m', 1)});

    signOut();
    user = test::kOwnerB;
    run(chat::ChatSession::install(chat::AccountId(test::kOwnerB), chat::SessionOwner::host));
    db().insert(test::ChatDbFixture::direct(test::kChat1, test::kOwnerA));
    for (int n : {1, 2}) addMessage(n);
    held.answer->complete();
    clock.clock.advance(100);
    EXPECT_EQ(held.asked, QStringList{testId('m', 1)});
    EXPECT_EQ(statusOf(2), "sent");

    signOut();
    user = test::kOwnerA;
    run(chat::ChatSession::install(chat::AccountId(test::kOwnerA), chat::SessionOwner::host));
    EXPECT_EQ(entry(2).retryCount, 0);
    EXPECT_EQ(statusOf(2), "sent");
}

}  // namespace
