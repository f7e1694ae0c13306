// A block taken from the conversation holds on the local backend as its scope says: while
// messages are blocked the hostile peer's messages are refused (and the blocker's own), a
// block of calls alone lets messages and chat requests through, the peer can neither read nor
// end the block, and the blocker's unblock lets the peer write again.
#include "tests/backend/http/backend_client.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_rodavuz/backend/signed_in_account.h"
#include "velm_chat/services/friendship/block_service.h"
#include "velm_rodavuz/widgets/block_scope_choice.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velm;
using test::BackendUser;
using test::runTask;

namespace chat_block_scopes_test {

// Takes one pair of accounts through the three block scopes in turn and asks the same questions in
// each pass. Ben acts through BlockService, while Mallory acts through plain requests that carry
// her own access token, so it is the server's refusal that is tested and not a check in her
// client. The expected status is derived once per pass and compared before and after her try at
// ending the block. Each pass has to start unblocked, which is why it ends with an unblock and a
// message that gets through.
QByteArray bodyOf(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

TEST(ChatBlockScopesOnDevserver, EachScopeHoldsAgainstTheHostilePeerAndUnblockRestores) {
    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::BackendClient backend;
    const BackendUser ben = backend.signUp("BsBen");
    const BackendUser mallory = backend.signUp("BsMallory");
    const auto made = backend.send("POST", "/rest/v1/rpc/get_or_create_direct_conversation",
                                   bodyOf({{"user1_id", mallory.id}, {"user2_id", ben.id}}), {}, mallory.accessToken);
    ASSERT_EQ(made.status, 200) << made.body.toStdString();
    const QString conversation = made.json.toString();
    const auto post = [&](const BackendUser& as) {
        return backend
            .send("POST", "/rest/v1/messages",
                  bodyOf({{"conversation_id", conversation}, {"sender_id", as.id}, {"message_type", "text"},
                          {"encrypted_content", "c2VjcmV0"}}),
                  {}, as.accessToken)
            .status;
    };
    // One accepted message before any block shows that a later 403 comes from the block and not
    // from a malformed row or a missing membership.
    ASSERT_EQ(post(mallory), 201);
    const auto requestChat = [&](const BackendUser& from, const BackendUser& to) {
        return backend.send("POST", "/rest/v1/rpc/send_friend_request_with_intro", bodyOf({{"p_target", to.id}}), {},
                            from.accessToken);
    };
    const auto pendingRequests = [&](const BackendUser& as) {
        return backend.send("GET", "/rest/v1/friendships?select=status&status=eq.pending", {}, {}, as.accessToken)
            .json.toArray()
            .size();
    };

    test::SignedInAccount signedIn(backend, ben, false);
    chat::BlockService blocks;
    struct Case {
        chat::BlockScope scope;
        bool messagesBlocked;
        bool callsBlocked;
    };
    // The case that blocks calls alone has to come last: its chat request goes through and nothing
    // here withdraws it, so a later pass that expects 0 pending requests would find that one.
    for (const Case& c : {Case{chat::BlockScope::all, true, true}, Case{chat::BlockScope::messagesOnly, true, false},
                          Case{chat::BlockScope::callsOnly, false, true}}) {
        SCOPED_TRACE(app::BlockScopeChoice::nameOf(c.scope).toStdString());
        ASSERT_TRUE(runTask(blocks.blockUser(mallory.id, c.scope)));
        EXPECT_EQ(runTask(blocks.isMessagesBlocked(mallory.id)), c.messagesBlocked);
        EXPECT_EQ(chat::BlockService::isCallsBlockedCached(mallory.id), c.callsBlocked);
        // Asking for rows without an end time leaves out the blocks that earlier passes ended, so
        // the count is 1 in the second and third pass too.
        const auto rows = backend.send("GET", "/rest/v1/blocked_users?select=blocks_messages,blocks_calls&unblocked_at=is.null",
                                       {}, {}, ben.accessToken);
        ASSERT_EQ(rows.json.toArray().size(), 1) << rows.body.toStdString();
        EXPECT_EQ(rows.json[0]["blocks_messages"].toBool(), c.messagesBlocked) << "stored as chosen";
        EXPECT_EQ(rows.json[0]["blocks_calls"].toBool(), c.callsBlocked);

        const int expected = c.messagesBlocked ? 403 : 201;
        EXPECT_EQ(post(mallory), expected) << "the hostile peer's message";
        EXPECT_EQ(post(ben), expected) << "nor the blocker's own across the block";
        const auto asked = requestChat(mallory, ben);
        // The request function answers 200 where a message insert answers 201, so `expected` can't
        // be reused here.
        EXPECT_EQ(asked.status, c.messagesBlocked ? 403 : 200) << "the hostile peer's chat request: " << asked.body.toStdString();
        if (c.messagesBlocked) {
            EXPECT_EQ(asked.json["message"].toString(), "blocked");
        }
        EXPECT_EQ(pendingRequests(ben), c.messagesBlocked ? 0 : 1);
        // The peer sees no block and cannot end it.
        EXPECT_EQ(backend.send("GET", "/rest/v1/blocked_users?select=id", {}, {}, mallory.accessToken).json.toArray().size(), 0);
        // The status of this request is not looked at, because an update that matches no row the
        // caller may change can still answer with success. The message sent next tells whether the
        // block held.
        backend.send("PATCH", "/rest/v1/blocked_users?blocker_id=eq." + ben.id,
                     bodyOf({{"unblocked_at", "2030-01-01T00:00:00Z"}}), {}, mallory.accessToken);
        EXPECT_EQ(post(mallory), expected) << "after the peer's try at ending it";

        ASSERT_TRUE(runTask(blocks.unblockUser(mallory.id)));
        EXPECT_FALSE(runTask(blocks.isMessagesBlocked(mallory.id)));
        EXPECT_EQ(post(mallory), 201) << "unblocked";
    }
    // The cache is static and outlives `blocks`, so it is emptied for the next test in this
    // process.
    chat::BlockService::resetCacheForSignOut();
}

}  // namespace chat_block_scopes_test
