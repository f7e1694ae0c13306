#include "tests/velm_chat/services/delivery_fixture.h"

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

}  // namespace
