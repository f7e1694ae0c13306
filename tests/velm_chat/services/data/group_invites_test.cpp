#include "velm_chat/services/data/group_invites.h"

#include "velm_chat/database/live_query.h"
#include "velm_chat/services/data/database_service.h"
#include "tests/velm_chat/services/data/data_backend_fixture.h"

#include <gtest/gtest.h>

namespace velm::test {
namespace {

class GroupInvitesTest : public DataBackendTest {};

TEST_F(GroupInvitesTest, AListingAnswersTheLocalRowsAndTheRefreshReachesTheWatchers) {
    const QString ben = testId('u', 2), cem = testId('u', 3);
    server.expect("GET", "/rest/v1/participants",
                  Reply::json(200, QJsonArray{QJsonObject{{"user_id", ben},
                                                          {"joined_at", "2026-03-01T10:00:00Z"},
                                                          {"invited_by", kOwnerA},
                                                          {"invitee", QJsonObject{{"id", ben},
                                                                                  {"username", "ben"},
                                                                                  {"display_name", "Ben"},
                                                                                  {"avatar_url", QJsonValue()}}}},
                                              QJsonObject{{"user_id", cem}, {"invited_by", kOwnerA}, {"invitee", QJsonValue()}}}));
    auto watched = service().watchGroupPendingInvites(kChat1);
    EXPECT_TRUE(service().listGroupPendingInvites(kChat1).isEmpty());
    settleUntil([&] { return watched->value().size() == 2; });
    const auto query = requestsTo("GET", "participants").first().rawQuery();
    EXPECT_TRUE(query.contains("invite_status=eq.pending"));
    EXPECT_TRUE(query.contains("left_at=is.null"));

    const auto invites = watched->value();
    ASSERT_EQ(invites.size(), 2);
    const auto byUser = [&](const QString& id) {
        for (const auto& i : invites) {
            if (i["user_id"] == id) return i;
        }
        return QJsonObject();
    };
    EXPECT_EQ(byUser(ben)["display_name"], "Ben");
    EXPECT_TRUE(byUser(ben)["avatar_url"].isNull());
    EXPECT_EQ(chat::parseTs(byUser(ben)["invited_at"]), core::DateTime::utc(2026, 3, 1, 10));
    EXPECT_TRUE(byUser(cem)["username"].isNull());
    EXPECT_TRUE(byUser(cem)["display_name"].isNull());
    EXPECT_EQ(chat::parseTs(byUser(cem)["invited_at"])->millisecondsSinceEpoch() / 1000,
              core::DateTime::now().millisecondsSinceEpoch() / 1000);

    // The server has none any more: the local rows go too.
    server.expect("GET", "/rest/v1/participants", Reply::json(200, QJsonArray()));
    EXPECT_EQ(service().listGroupPendingInvites(kChat1).size(), 2);
    settleUntil([&] { return watched->value().isEmpty(); });
    EXPECT_TRUE(watched->value().isEmpty());
}

TEST_F(GroupInvitesTest, ACancellationTheServerRefusesKeepsTheLocalRow) {
    signIn();
    auto row = chat::GroupInvitesCompanion::insert(kChat1, kOwnerB);
    db().replacePendingInvitesForConversation(kChat1, {row});
    server.expect("POST", "/rest/v1/rpc/cancel_group_invite",
                  Reply::json(403, QJsonObject{{"message", "Only group admins can perform this action"}, {"code", "42501"}}));
    EXPECT_THROW(run(service().cancelGroupInvite(kChat1, kOwnerB)), std::exception);
    EXPECT_EQ(db().getPendingInvitesForConversation(kChat1).size(), 1u);

    server.expect("POST", "/rest/v1/rpc/cancel_group_invite", Reply::empty(204));
    run(service().cancelGroupInvite(kChat1, kOwnerB));
    EXPECT_TRUE(db().getPendingInvitesForConversation(kChat1).empty());
    EXPECT_EQ(requestsTo("POST", "rpc/cancel_group_invite").last().json(),
              QJsonObject({{"p_conversation_id", kChat1}, {"p_invitee", kOwnerB}}));
}

TEST_F(GroupInvitesTest, AcceptingMaterialisesTheGroupAndGoesOnWhenThatFails) {
    run(service().onGroupInviteAccepted(kChat1));
    EXPECT_TRUE(server.requests().isEmpty()) << "signed out: nothing";

    signIn();
    // The conversation cannot be read: no chat, yet the member list is tried.
    server.expect("GET", "/rest/v1/conversations", Reply::json(503, QJsonObject{{"message", "down"}}));
    server.expect("GET", "/rest/v1/participants", Reply::json(200, members({kOwnerA, kOwnerB})));
    expectGet("participants", members({kOwnerA, kOwnerB}), "role");
    run(service().onGroupInviteAccepted(kChat1));
    EXPECT_TRUE(logs.contains("onGroupInviteAccepted: local chat materialize: PlaceholderChatRejected(" + kChat1 +
                              "): no_metadata_for_dm"));
    EXPECT_EQ(requestsTo("GET", "participants").size(), 2);

    expectGet("conversations", QJsonObject{{"is_group", true}, {"name", "Klasse"}, {"avatar_url", QJsonValue()}});
    expectGet("participants", members({kOwnerA, kOwnerB}), "invite_status");
    expectGet("participants", members({kOwnerA, kOwnerB}), "invite_status");
    expectGet("participants", members({kOwnerA, kOwnerB}), "role");
    run(service().onGroupInviteAccepted(kChat1));
    EXPECT_EQ(db().getChatById(kChat1)->type, "group");
}

}  // namespace
}  // namespace velm::test
