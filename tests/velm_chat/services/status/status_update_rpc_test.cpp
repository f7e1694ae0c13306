/*
 * Checks the calls that carry status rows to the server, first through updateMessageStatusBatch()
 * itself and then through DeliveryAcknowledgmentService and its batching service. The fixture's
 * transport records the requests; calls() picks out those of one remote function and updatesOf()
 * their rows. A status call can be followed by a separate call for group receipts, so the two are
 * counted apart. Tests either script the answers with transport->handler or leave it unset and
 * complete the held requests by hand, which lets them control the order.
 */
#include "velm_chat/services/status/status_update_rpc.h"

#include "velm_chat/services/status/ack_batching_service.h"
#include "velm_chat/services/status/delivery_acknowledgment_service.h"
#include "velm_chat/services/status/read_receipt_broadcast_service.h"
#include "tests/velm_chat/services/delivery_fixture.h"

#include <gtest/gtest.h>

using namespace velm;
using test::kOwnerA;
using test::kOwnerB;
using test::testId;

namespace {

namespace rpc = chat::status_update_rpc;

// A row without a message_id yields an empty string and not a gap, so the list is as long as the
// rows.
QStringList idsOf(const QJsonArray& rows) {
    QStringList ids;
    for (const auto& r : rows) ids << r.toObject().value("message_id").toString();
    return ids;
}

// An empty id leaves the key out altogether, which makes a row the server could not match to a
// message.
QJsonObject row(const QString& id, const QString& status = "read") {
    QJsonObject r{{"status", status}};
    if (!id.isEmpty()) r.insert("message_id", id);
    return r;
}

using StatusRpcTest = test::DeliveryTest;

TEST_F(StatusRpcTest, RowsGoSortedAndAFailedCallAnswersEveryRowFailed) {
    transport->handler = promotedAll;
    // Given out of order on purpose; the row without an id is expected at the front after sorting.
    const QList<QJsonObject> rows{row("b"), row("a"), row("c"), row({})};
    const QJsonObject result = run(rpc::updateMessageStatusBatch(rows));
    EXPECT_TRUE(result.value("success").toBool());
    ASSERT_EQ(calls("update_message_status_batch").size(), 1u);
    EXPECT_EQ(idsOf(updatesOf(calls("update_message_status_batch").front())), (QStringList{"", "a", "b", "c"}));

    transport->handler = [](const supabase::HttpRequest&) { return answer({{"message", "boom"}}, 500); };
    const QJsonObject expected{{"success", false}, {"results", QJsonObject{{"total_updates", 4}, {"successful", 0}, {"failed", 4}}}};
    EXPECT_EQ(run(rpc::updateMessageStatusBatch(rows)), expected);
    // A missing client gives the same answer as a server error, with all 4 rows counted as failed,
    // so a caller has a single form of failure to handle.
    supabase::SupabaseClient::dispose();
    EXPECT_EQ(run(rpc::updateMessageStatusBatch(rows)), expected);
}

TEST_F(StatusRpcTest, GroupReceiptsFollowOnlyAFullySuccessfulCall) {
    // m4 carries no status, so it gets no receipt even in the case that expects one for m1, m2 and
    // m3.
    const QList<QJsonObject> rows{row("m1"), row("m2"), row("m3"), QJsonObject{{"message_id", "m4"}, {"media_downloaded_at", "x"}}};
    struct Case {
        const char* name;
        // Not given and empty are different: without a set the rows with a "read" status here all
        // get receipts, with an empty set none does.
        std::optional<QSet<QString>> group;
        bool oneFails;
        QStringList receipts;  // empty: no receipts call
    };
    const QList<Case> cases{
        {"group ids name one", QSet<QString>{"m2"}, false, {"m2"}},
        {"no group ids given", std::nullopt, false, {"m1", "m2", "m3"}},
        {"an empty set", QSet<QString>{}, false, {}},
        {"one row failed", std::nullopt, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transport->requests.clear();
        transport->handler = [&](const supabase::HttpRequest& r) {
            if (!r.url.path().endsWith("update_message_status_batch")) return answer({});
            auto a = QJsonDocument::fromJson(promotedAll(r).body).object();
            // success stays true with 3 rows done and 1 failed, so the count of failures has to be
            // looked at. The 3 good rows get no receipts either.
            if (c.oneFails) a = {{"success", true}, {"results", QJsonObject{{"successful", 3}, {"failed", 1}}}};
            return answer(a);
        };
        run(rpc::updateMessageStatusBatch(rows, c.group));
        // The receipts call is not part of the result, so the clock moves on before it is counted.
        clock.clock.advance(10);
        const auto receipts = calls("record_message_delivery_receipts_batch");
        if (c.receipts.isEmpty()) {
            EXPECT_TRUE(receipts.empty());
            continue;
        }
        ASSERT_EQ(receipts.size(), 1u);
        const QJsonArray sent = QJsonDocument::fromJson(receipts.front().body).object().value("p_updates").toArray();
        EXPECT_EQ(idsOf(sent), c.receipts);
        EXPECT_EQ(sent.first().toObject(), (QJsonObject{{"message_id", c.receipts.first()}, {"status", "read"}}));
    }
}

TEST_F(StatusRpcTest, CallsRunOneAtATimeAndAHungCallHoldsTheNextFor15s) {
    // Rows that record no receipts, so that every held request is a status call.
    test::PendingTask<QJsonObject> first(rpc::updateMessageStatusBatch({row("a", "decryption_failed")}));
    test::PendingTask<QJsonObject> second(rpc::updateMessageStatusBatch({row("b", "decryption_failed")}));
    test::PendingTask<QJsonObject> third(rpc::updateMessageStatusBatch({row("c", "decryption_failed")}));
    ASSERT_EQ(transport->held.size(), 1u);
    // The first answers: the second goes at once, the third still waits for it.
    transport->held[0]->complete(promotedAll(transport->requests[0]));
    ASSERT_TRUE(first.done());
    ASSERT_EQ(transport->held.size(), 2u);
    EXPECT_EQ(idsOf(updatesOf(transport->requests[1])), QStringList{"b"});
    // The 15 s of the second call run from when it went out, just now. After 14990 ms the third is
    // still waiting; 20 ms more make 15010, and it goes although the second has no answer.
    clock.clock.advance(14990);
    EXPECT_EQ(transport->held.size(), 2u);
    clock.clock.advance(20);
    ASSERT_EQ(transport->held.size(), 3u);
    EXPECT_EQ(idsOf(updatesOf(transport->requests[2])), QStringList{"c"});
    // Both open requests are answered, so that no task is left suspended at the end.
    transport->held[1]->complete(promotedAll(transport->requests[1]));
    transport->held[2]->complete(promotedAll(transport->requests[2]));
    EXPECT_TRUE(second.done());
    EXPECT_TRUE(third.done());
}

TEST(StatusRpcTime, UtcWithMillisecondsAndMicrosecondsWhenThereAreAny) {
    // Milliseconds are written even when they are zero, as in .000 below; microseconds add three
    // digits only when there are some, so 123 ms and 456 µs give .123456.
    EXPECT_EQ(rpc::iso8601TimestamptzUtc(core::DateTime::utc(2024, 3, 5, 7, 8, 9, 123)), "2024-03-05T07:08:09.123Z");
    EXPECT_EQ(rpc::iso8601TimestamptzUtc(core::DateTime::utc(2024, 3, 5, 7, 8, 9, 123, 456)), "2024-03-05T07:08:09.123456Z");
    // The same instant in the machine's own zone: whatever that zone is, the text has to come out
    // as 12:00 UTC.
    const auto local = core::DateTime::utc(2024, 7, 1, 12).toLocal();
    EXPECT_EQ(rpc::iso8601TimestamptzUtc(local), "2024-07-01T12:00:00.000Z");
}

class AcknowledgmentTest : public test::DeliveryTest {
protected:
    // Its session function answers false, so no read receipt is posted and the broadcasts stay out
    // of the requests the tests count. Declared before acks, which keeps a pointer to it.
    chat::ReadReceiptBroadcastService broadcast{chat::ReadReceiptBroadcastService::Backend{
        [] { return false; }, [] { return QUrl(); }, [] { return supabase::HttpHeaders{}; },
        [] { return std::shared_ptr<supabase::HttpTransport>(); }}, signedIn};
    chat::DeliveryAcknowledgmentService acks{signedIn, &broadcast};
};

TEST_F(AcknowledgmentTest, ABatchOf250ReadsGoesAs100And100And50AndIsRememberedAfterSuccess) {
    transport->handler = promotedAll;
    QList<QJsonObject> entries;
    for (int i = 0; i < 250; ++i) {
        // Numbered downwards from 1000 to 751, so the sorted order expected in each batch cannot
        // simply be the order given.
        entries.append(QJsonObject{{"message_id", testId('m', 1000 - i)}, {"sender_id", kOwnerB}});
    }
    EXPECT_TRUE(run(acks.acknowledgeBatchReadWithSenderIds(test::kChat1, entries)));
    const auto sent = calls("update_message_status_batch");
    ASSERT_EQ(sent.size(), 3u);
    QList<qsizetype> sizes;
    for (const auto& r : sent) {
        const QStringList ids = idsOf(updatesOf(r));
        sizes << ids.size();
        QStringList sorted = ids;
        sorted.sort();
        EXPECT_EQ(ids, sorted);
        EXPECT_EQ(updatesOf(r).first().toObject().value("status").toString(), "read");
        EXPECT_TRUE(updatesOf(r).first().toObject().contains("read_at"));
    }
    EXPECT_EQ(sizes, (QList<qsizetype>{100, 100, 50}));
    // Remembered: a single read of one of them sends nothing more.
    EXPECT_TRUE(run(acks.acknowledgeRead(test::kChat1, testId('m', 1000), kOwnerB)));
    EXPECT_EQ(calls("update_message_status_batch").size(), 3u);
}

TEST_F(AcknowledgmentTest, AFailingReadBatchIsRetriedWithBackoffAndDroppedOnTheSixthFailure) {
    transport->handler = [](const supabase::HttpRequest&) { return answer({{"message", "down"}}, 503); };
    const QList<QJsonObject> entries{QJsonObject{{"message_id", testId('m', 1)}, {"sender_id", kOwnerB}}};
    EXPECT_FALSE(run(acks.acknowledgeBatchReadWithSenderIds(test::kChat1, entries)));
    // Taken after the first call has failed, so the times below count from that failure.
    const qint64 start = clock.clock.monotonicMs();
    QList<qint64> at;
    auto count = [&] { return calls("update_message_status_batch").size(); };
    size_t seen = count();
    // Steps of 1 ms give the exact time of each retry; one large step would show only how many
    // there were.
    for (int step = 0; step < 4000; ++step) {
        clock.clock.advance(1);
        if (count() != seen) {
            seen = count();
            at << clock.clock.monotonicMs() - start;
        }
    }
    // The waits double from 100 ms: 100, 200, 400, 800 and 1600 add up to these times. With the
    // first call that makes 6 calls.
    EXPECT_EQ(at, (QList<qint64>{100, 300, 700, 1500, 3100}));
    EXPECT_EQ(count(), 6u);
    // Not remembered: the next request sends again.
    transport->handler = promotedAll;
    EXPECT_TRUE(run(acks.acknowledgeRead(test::kChat1, testId('m', 1), kOwnerB)));
    EXPECT_EQ(count(), 7u);
}

TEST_F(AcknowledgmentTest, OwnMessagesAreNeverAcknowledgedAndDeliveriesOnlyOnce) {
    transport->handler = promotedAll;
    // Own messages answer true without a request: there is nothing to tell the server, and that is
    // no failure.
    EXPECT_TRUE(run(acks.acknowledgeDelivery(test::kChat1, testId('m', 1), kOwnerA)));
    EXPECT_TRUE(run(acks.acknowledgeRead(test::kChat1, testId('m', 1), kOwnerA)));
    EXPECT_EQ(calls("update_message_status_batch").size(), 0u);

    EXPECT_TRUE(run(acks.acknowledgeDelivery(test::kChat1, testId('m', 2), kOwnerB)));
    EXPECT_TRUE(run(acks.acknowledgeDelivery(test::kChat1, testId('m', 2), kOwnerB)));
    EXPECT_EQ(calls("update_message_status_batch").size(), 1u);
    EXPECT_TRUE(run(acks.acknowledgeRead(test::kChat1, testId('m', 2), kOwnerB)));
    EXPECT_TRUE(run(acks.acknowledgeRead(test::kChat1, testId('m', 2), kOwnerB)));
    // One delivery and two reads. The second delivery is answered from memory, while a read sent
    // through acknowledgeRead() goes out again when repeated, unlike the reads remembered after a
    // batch in the test above.
    EXPECT_EQ(calls("update_message_status_batch").size(), 3u);

    chat::DeliveryAcknowledgmentService signedOut{[] { return std::optional<QString>(); }, &broadcast};
    // Without a signed-in user the answer is false, so a caller can tell it from the own messages
    // above, which need no request.
    EXPECT_FALSE(run(signedOut.acknowledgeDelivery(test::kChat1, testId('m', 3), kOwnerB)));
}

TEST_F(AcknowledgmentTest, ReadRowsCarryTheLocalDeliveryTimeAndNameOnlyGroupMessages) {
    transport->handler = promotedAll;
    // Makes kChat2 a group, so message 2 is the one row that qualifies for a receipt.
    db().insert(chat::ChatsCompanion::insert(test::kChat2, "group", "[]", "{}", "[]", "{}"));
    addMessage(1);
    addMessage(2, kOwnerB, "sent", test::kChat2);
    const auto delivered = core::DateTime::utc(2025, 2, 1, 8);
    // Gives message 1 a local delivery time; message 2 stays "sent" and has none.
    db().updateMessageStatus(testId('m', 1), "delivered", delivered);
    const auto now = core::DateTime::now();
    // The queue is used directly, so that both reads, from two chats, travel in one flush.
    auto& batching = acks.batchingService();
    run(batching.queueReadAck(test::kChat1, testId('m', 1), kOwnerB, now));
    run(batching.queueReadAck(test::kChat2, testId('m', 2), kOwnerB, now));
    EXPECT_TRUE(run(batching.flushRead()));
    clock.clock.advance(10);
    const QJsonArray rows = updatesOf(calls("update_message_status_batch").front());
    // Rows are sorted by id, so index 0 is message 1. Its delivery time comes from the local
    // database, as the queued read passes only the time of reading.
    EXPECT_EQ(rows[0].toObject().value("delivered_at").toString(), "2025-02-01T08:00:00.000Z");
    // With no local delivery time the key is left out; the time of reading does not stand in for
    // it.
    EXPECT_FALSE(rows[1].toObject().contains("delivered_at"));
    const auto receipts = calls("record_message_delivery_receipts_batch");
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(idsOf(QJsonDocument::fromJson(receipts.front().body).object().value("p_updates").toArray()),
              QStringList{testId('m', 2)});
}

}  // namespace
