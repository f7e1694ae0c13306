#include "tests/velm_chat/services/delivery_fixture.h"
#include "velm_chat/services/status/ack_batching_service.h"

using namespace velm;
using namespace velm::test;

namespace {

class DeliveryAcknowledgmentTest : public DeliveryTest {};

// The acknowledgements are given their signed-in user (the chat library is not brought
// up here): the reads the server promoted still reach the sender's inbox in that
// reader's name.
TEST_F(DeliveryAcknowledgmentTest, PromotedReadsAreBroadcastForTheGivenSignedInUser) {
    transport->handler = [](const supabase::HttpRequest& r) {
        if (r.url.path().endsWith("/api/broadcast")) return supabase::HttpResponse{202, {}, {}};
        if (r.url.path().endsWith("/auth/v1/token")) {
            return answer({{"access_token", "token-a"}, {"token_type", "bearer"}, {"expires_in", 3600},
                           {"refresh_token", "refresh-a"}, {"user", QJsonObject{{"id", kOwnerA}}}});
        }
        return promotedAll(r);
    };
    run(supabase::SupabaseClient::instance().auth().signInWithPassword("a@example.org", "a-long-password"));
    chat::DeliveryAcknowledgmentService acknowledgments(signedIn);
    const QList<QJsonObject> entries{{{"message_id", testId('m', 1)}, {"sender_id", kOwnerB}}};
    EXPECT_TRUE(run(acknowledgments.acknowledgeBatchReadWithSenderIds(kChat1, entries)));
    run(core::sleep(100));

    std::vector<supabase::HttpRequest> posts;
    for (const auto& r : transport->requests) {
        if (r.url.path().endsWith("/api/broadcast")) posts.push_back(r);
    }
    ASSERT_EQ(posts.size(), 1u);
    const QJsonObject message = QJsonDocument::fromJson(posts[0].body).object()["messages"].toArray().first().toObject();
    EXPECT_EQ(message["topic"].toString(), "receipts:" + kOwnerB);
    EXPECT_EQ(message["payload"].toObject()["r"].toString(), kOwnerA);
    EXPECT_EQ(message["payload"].toObject()["ids"].toArray(), QJsonArray{testId('m', 1)});
}

// Acknowledgements A queued go out only while A is signed in: a batch whose account left
// before its flush, or that failed and is still waiting for its retry, is dropped rather than
// sent under the next account.
TEST_F(DeliveryAcknowledgmentTest, ABatchOfAnAccountThatLeftIsNeverSentUnderTheNextOne) {
    transport->handler = [](const supabase::HttpRequest& r) { return promotedAll(r); };
    QString user = kOwnerA;
    chat::AckBatchingService batching([&user] { return std::optional<QString>(user); });
    run(batching.queueDeliveryAck(kChat1, testId('m', 1), kOwnerB, core::DateTime::now()));
    user = kOwnerB;
    clock.clock.advance(5000);
    EXPECT_TRUE(calls("update_message_status_batch").empty());

    // B's own acknowledgement still goes out, alone.
    run(batching.queueDeliveryAck(kChat1, testId('m', 2), kOwnerA, core::DateTime::now()));
    EXPECT_TRUE(run(batching.flushDelivery()));
    const auto sent = calls("update_message_status_batch");
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(updatesOf(sent.front()).size(), 1);
    EXPECT_EQ(updatesOf(sent.front()).first().toObject().value("message_id").toString(), testId('m', 2));
}

// A read acknowledgement finds 99 of a failed batch waiting and so flushes the full queue;
// a sign-out frees the acknowledgements while that flush waits for the server. The task
// ends when the server answers, without reaching the freed queue.
TEST_F(DeliveryAcknowledgmentTest, AnAcknowledgementOutlivedByItsServiceEndsWithoutTouchingIt) {
    transport->handler = [](const supabase::HttpRequest& r) {
        const qsizetype rows = updatesOf(r).size();
        return answer({{"success", true},
                       {"results", QJsonObject{{"total_updates", rows}, {"successful", 0}, {"failed", rows},
                                               {"promoted", QJsonArray{}}, {"refused_ids", QJsonArray{}}}}});
    };
    auto acknowledgments = std::make_unique<chat::DeliveryAcknowledgmentService>(signedIn);
    QList<QJsonObject> waiting;
    for (int n = 1; n < chat::AckBatchingService::kMaxBatchSize; ++n)
        waiting.append(QJsonObject{{"message_id", testId('m', n)}, {"sender_id", kOwnerB}});
    EXPECT_FALSE(run(acknowledgments->acknowledgeBatchReadWithSenderIds(kChat1, waiting)));

    transport->holdAt = transport->requests.size() + 1;
    PendingTask<bool> read(acknowledgments->acknowledgeRead(kChat1, testId('m', 500), kOwnerB));
    clock.clock.advance(10);
    ASSERT_EQ(transport->held.size(), 1u) << "the full queue flushes";
    acknowledgments.reset();
    transport->held.front()->complete(transport->handler(transport->requests.back()));
    clock.clock.advance(10);
    ASSERT_TRUE(read.done());
    EXPECT_FALSE(read.value());
}

}  // namespace
