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

}  // namespace
