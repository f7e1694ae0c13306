// The data service's conversations and groups against the local backend: this thread's
// client is one signed-in account; the others act through plain HTTP.
#include "backend/devserver/jwt.h"
#include "core/clock.h"
#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/backend/http/backend_client.h"
#include "tests/support/encryption_accounts.h"
#include "tests/support/json_text.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::chat;
using test::BackendUser;
using test::runTask;
using test::json;

namespace {

// Checks how the data service turns server conversations into local chats and how it carries out
// group changes, with one account signed in through the client and the others acting over HTTP.
// The fixture's helpers set up server state, partly with a user's token and partly with a service
// token that can write rows users would have to agree to. Tests then call the service and compare
// its answer, the local database and, where it matters, the server's rows. Id lists are stored as
// JSON text, so they are parsed and sorted before a comparison in which order has no meaning.
QStringList sortedIds(const QString& listJson) {
    QStringList ids;
    for (const QJsonValue& v : QJsonDocument::fromJson(listJson.toUtf8()).array()) ids << v.toString();
    ids.sort();
    return ids;
}

class DataServiceOnDevserver : public ::testing::Test {
protected:
    // The order matters: the account must exist before the client can sign in as it, and the
    // client must be initialized before its instance is used. The chat session comes last, under
    // the same account's id.
    DataServiceOnDevserver() {
        me = backend.signUp("Me");
        supabase::SupabaseClientOptions options;
        options.secureStore = &sessionStore;
        runTask(supabase::SupabaseClient::initialize(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()), options));
        runTask(supabase::SupabaseClient::instance().auth().signInWithPassword(me.email, me.password));
        runTask(ChatSession::install(AccountId(me.id), SessionOwner::host));
    }
    // The session goes before the client, and both go before the members, among them the secure
    // store whose address the client was given.
    ~DataServiceOnDevserver() override {
        runTask(ChatSession::uninstall());
        supabase::SupabaseClient::dispose();
    }

    static DatabaseService& service() { return DatabaseService::instance(); }
    // Asks for the session's database at each call instead of keeping a reference, so it can be
    // used only while a session is installed.
    ChatDatabase& db() { return ChatSession::requireDb(); }

    // Signs a new token with the backend's secret at each call. Its times are in seconds and it
    // lasts ten minutes, so a long test never carries an old one along.
    QString serviceToken() {
        const qint64 now = core::clock().nowMs() / 1000;
        return QString::fromLatin1(
            devserver::signJwt({{"role", "service_role"}, {"iat", now}, {"exp", now + 600}}, backend.secret()));
    }
    // A conversation made by the owner, who joins it first.
    QString conversation(const BackendUser& owner, bool isGroup, const QJsonValue& name = QJsonValue()) {
        // Asking for the representation makes the server return the inserted row in an array, from
        // which the new id is read.
        const auto created = backend.send("POST", "/rest/v1/conversations", json({{"is_group", isGroup}, {"name", name}}),
                                          {{"Prefer", "return=representation"}}, owner.accessToken);
        EXPECT_EQ(created.status, 201) << created.body.toStdString();
        const QString id = created.json.toArray().first()["id"].toString();
        // The checks here are EXPECT and not ASSERT because a helper that returns a value cannot
        // use the ASSERT macros, which return nothing.
        EXPECT_EQ(backend.send("POST", "/rest/v1/participants",
                               json({{"conversation_id", id}, {"user_id", owner.id}, {"role", "admin"}}), {},
                               owner.accessToken)
                      .status,
                  201);
        return id;
    }
    // A membership row as the server's own procedures write it.
    void serverRow(const QString& conversationId, const QString& userId, const QJsonValue& leftAt = QJsonValue()) {
        // Without the last argument left_at is sent as null, which makes the user a present
        // member; a time makes it the row of someone who has left.
        const auto written = backend.send("POST", "/rest/v1/participants",
                                          json({{"conversation_id", conversationId},
                                                {"user_id", userId},
                                                {"invite_status", "accepted"},
                                                {"left_at", leftAt}}),
                                          {}, serviceToken());
        // A failed ASSERT leaves this helper but not the test that called it, which goes on with
        // the failure recorded.
        ASSERT_EQ(written.status, 201) << written.body.toStdString();
    }
    void serverChange(const QString& conversationId, const QString& userId, const QJsonObject& change) {
        const auto changed = backend.send(
            "PATCH", "/rest/v1/participants?conversation_id=eq." + conversationId + "&user_id=eq." + userId,
            json(change), {}, serviceToken());
        // Dividing by 100 accepts any success status, for instance 200 as well as 204.
        ASSERT_EQ(changed.status / 100, 2) << changed.body.toStdString();
    }
    // The first user makes the call with their own token, and the procedure answers with the bare
    // id as a JSON string.
    QString directBetween(const BackendUser& a, const BackendUser& b) {
        const auto answer = backend.send("POST", "/rest/v1/rpc/get_or_create_direct_conversation",
                                         json({{"user1_id", a.id}, {"user2_id", b.id}}), {}, a.accessToken);
        EXPECT_EQ(answer.status, 200) << answer.body.toStdString();
        return answer.json.toString();
    }
    // Read with the service token, so the rows come back whatever the signed-in account may see,
    // including those of members who have left.
    QJsonArray serverRows(const QString& conversationId) {
        return backend.send("GET", "/rest/v1/participants?conversation_id=eq." + conversationId, {}, {}, serviceToken())
            .json.toArray();
    }

    test::TempDir dirs;
    test::PreferencesScope prefs;
    platform::InMemorySecureStore sessionStore;
    test::BackendClient backend;
    BackendUser me;
};

TEST_F(DataServiceOnDevserver, ResolutionFollowsTheServersViewOfEachConversation) {
    const auto ben = backend.signUp("Ben");
    const auto cem = backend.signUp("Cem");

    // Three members and the group flag, with a name. The next conversation has three members too
    // but neither flag nor name, and must still resolve to a group, under the name "Group".
    const QString flagged = conversation(ben, true, "Klasse 7b");
    serverRow(flagged, me.id);
    serverRow(flagged, cem.id);
    const QString threeUnflagged = conversation(ben, false);
    serverRow(threeUnflagged, me.id);
    serverRow(threeUnflagged, cem.id);
    const QString dm = directBetween(ben, me);
    // Ben creates the conversation and then leaves, so the signed-in account is its one remaining
    // member and nothing on the server names a peer.
    const QString onlyMe = conversation(ben, false);
    serverRow(onlyMe, me.id);
    serverChange(onlyMe, ben.id, {{"left_at", "2026-01-01T00:00:00Z"}});
    // One direct chat per peer: the conversations below are each of another person.
    const auto dan = backend.signUp("Dan");
    const auto eda = backend.signUp("Eda");
    const QString onlyDan = conversation(dan, false);
    // I left after Dan joined, so his row is still mine to read.
    serverRow(onlyDan, me.id, "2099-01-01T00:00:00Z");
    // A conversation between two other people. The signed-in account cannot read it, so the sender
    // is the only hint of who the peer is.
    const QString invisible = directBetween(eda, cem);

    struct Case {
        const char* name;
        QString conversation;
        std::optional<QString> sender;
        QString type;    // "" for a rejection
        QString result;  // peer, group name or rejection reason
    };
    // The second case shows the member count deciding without the flag. In the third Cem is passed
    // as the sender, yet Ben must be the answer, because the members the server lists outrank the
    // sender.
    const QList<Case> resolving{
        {"flagged group", flagged, ben.id, "group", "Klasse 7b"},
        {"three members, not flagged", threeUnflagged, ben.id, "group", "Group"},
        {"direct pair, sender ignored", dm, cem.id, "direct", ben.id},
        {"only me, with a sender", onlyMe, cem.id, "direct", cem.id},
        {"one other member", onlyDan, std::nullopt, "direct", dan.id},
        {"unreadable, with a sender", invisible, eda.id, "direct", eda.id},
    };
    // The same four conversations that resolve to direct chats above, now with direct chats not
    // allowed. Each must be refused with a reason that tells what was found.
    const QList<Case> forbidden{
        {"direct pair", dm, ben.id, "", "dm_membership_sync_skipped"},
        {"only me", onlyMe, cem.id, "", "only_self_in_participants"},
        {"one other member", onlyDan, std::nullopt, "", "dm_membership_sync_skipped"},
        {"unreadable", invisible, eda.id, "", "no_metadata_for_dm"},
    };
    // These run before the resolving cases, which write chats for the same conversations; after
    // them the check that no row exists could not hold.
    for (const auto& c : forbidden) {
        SCOPED_TRACE(c.name);
        try {
            // The last argument turns a direct outcome into a rejection. An exception of another
            // type is not caught here and fails the test.
            runTask(service().getOrCreateChatForConversation(c.conversation, me.id, c.sender, true));
            ADD_FAILURE() << "no rejection";
        } catch (const PlaceholderChatRejected& e) {
            EXPECT_EQ(e.reason(), c.result);
            EXPECT_EQ(e.conversationId(), c.conversation);
        }
        EXPECT_FALSE(db().getChatById(c.conversation)) << "no row is written";
    }
    for (const auto& c : resolving) {
        SCOPED_TRACE(c.name);
        const Chat chat = runTask(service().getOrCreateChatForConversation(c.conversation, me.id, c.sender));
        EXPECT_EQ(chat.type, c.type);
        // A group is judged by its name and a direct chat by its peer. A missing value becomes an
        // empty text, which matches none of the expected results.
        EXPECT_EQ(c.type == "group" ? chat.name.value_or("") : chat.participantId.value_or(""), c.result);
    }
    // The server lists members in no fixed order.
    EXPECT_EQ(sortedIds(db().getChatById(flagged)->participantIds), sortedIds(idListJson({ben.id, me.id, cem.id})));
    // The peer's public profile came with the direct chat.
    EXPECT_EQ(db().getUserById(ben.id)->username, ben.username);

    // Another conversation in which Ben is the one other member is no second chat of his: the
    // server names the pair's direct conversation, which stays his chat. One I have left is
    // refused; one of us both answers with the pair's chat, which its messages join.
    const QString stray = conversation(ben, false);
    serverRow(stray, me.id, "2099-01-01T00:00:00Z");
    // Compare the chat with Dan above: there, too, the account had left, but no other chat with
    // that peer existed. Ben already has one, so this conversation is refused and leaves no row.
    EXPECT_THROW(runTask(service().getOrCreateChatForConversation(stray, me.id)), DirectChatRefused);
    EXPECT_FALSE(db().getChatById(stray));
    EXPECT_EQ(db().getDirectChatWithUser(ben.id)->id, dm);
    const QString second = conversation(ben, false);
    serverRow(second, me.id);
    // The call asks for one conversation and gets the id of another: both accounts are present
    // members here, so the answer is the pair's existing chat and no row appears under the id
    // asked for.
    EXPECT_EQ(runTask(service().getOrCreateChatForConversation(second, me.id, ben.id)).id, dm);
    EXPECT_FALSE(db().getChatById(second));
    EXPECT_EQ(db().getDirectChatWithUser(ben.id)->id, dm);
    // Cem's conversation with Ben, which I am no member of, never opens the pair's chat,
    // even with Ben named as its sender.
    const QString cems = conversation(cem, false);
    // Members are now Cem and Ben. Passing Ben as the sender would fit the pair's chat by peer
    // alone, so the refusal has to come from the account not being a member.
    serverRow(cems, ben.id);
    EXPECT_THROW(runTask(service().getOrCreateChatForConversation(cems, me.id, ben.id)), DirectChatRefused);
    EXPECT_FALSE(db().getChatById(cems));
    EXPECT_EQ(db().getDirectChatWithUser(ben.id)->id, dm);

    // Without a sender, a conversation of only me is a placeholder; the repair leaves it
    // and the pruning removes it, as it holds nothing.
    const QString lonely = conversation(ben, false);
    serverRow(lonely, me.id);
    serverChange(lonely, ben.id, {{"left_at", "2026-01-01T00:00:00Z"}});
    // With Ben gone and no sender given there is no peer to name, and the text "unknown" takes the
    // place of the id.
    EXPECT_EQ(runTask(service().getOrCreateChatForConversation(lonely, me.id)).participantId, "unknown");
    runTask(service().repairChatsWithPlaceholderDirectPeer(me.id));
    EXPECT_EQ(db().getChatById(lonely)->participantId, "unknown");
    // The number returned is that of the chats removed. The other direct chats have real peers and
    // are not counted.
    EXPECT_EQ(service().pruneEmptyPlaceholderDirectChats(), 1);
    EXPECT_FALSE(db().getChatById(lonely));

    // A direct chat with a user is the server's conversation of the pair.
    for (const auto& id : {onlyMe, onlyDan, invisible}) db().deleteChatById(id);
    EXPECT_EQ(runTask(service().getOrCreateDirectChat(ben.id)).id, dm);
    // The conversation only the account was left in had been resolved as Cem's chat. With that row
    // deleted above, the service has to get the pair's own conversation from the server.
    const Chat withCem = runTask(service().getOrCreateDirectChat(cem.id));
    // Asked from Cem's side, with the two users swapped, the server must name the same
    // conversation.
    EXPECT_EQ(withCem.id, directBetween(cem, me));
}

TEST_F(DataServiceOnDevserver, AGroupsLifeFromCreationToRemoval) {
    const auto ben = backend.signUp("Ben");
    const auto cem = backend.signUp("Cem");
    // The name comes with spaces around it and Ben is listed twice; the group must have the
    // trimmed name and, as the two invitations below show, one invitation for Ben.
    const Chat group = runTask(service().createGroupConversation("  Klasse 8a ", {ben.id, cem.id, ben.id}));
    EXPECT_EQ(group.name, "Klasse 8a");
    // Both are invited, not yet members.
    EXPECT_EQ(runTask(service().syncGroupParticipantIdsFromSupabase(group.id)), 1);
    // The plain list answers at once and is still empty, although the server has two invitations.
    // The watched list below fills only after a while.
    const auto pending = service().listGroupPendingInvites(group.id);
    EXPECT_TRUE(pending.isEmpty());
    auto watched = service().watchGroupPendingInvites(group.id);
    // Waits in 300 steps of 10 ms, about three seconds at most. Running the sleep as a task lets
    // pending work go on, without which the watched value could not change.
    for (int i = 0; i < 300 && watched->value().size() < 2; ++i) runTask(core::sleep(10));
    ASSERT_EQ(watched->value().size(), 2);
    EXPECT_FALSE(watched->value().first()["username"].toString().isEmpty());

    // An invitation withdrawn goes on the server and here.
    runTask(service().cancelGroupInvite(group.id, cem.id));
    // Two were invited and Cem's invitation was withdrawn, so Ben's remains.
    EXPECT_EQ(db().getPendingInvitesForConversation(group.id).size(), 1u);
    serverChange(group.id, ben.id, {{"invite_status", "accepted"}});
    // Ben has accepted by now and is passed again along with Cem; the result must list Cem alone
    // as invited.
    const auto again = runTask(service().addMembersToGroupConversation(group.id, {cem.id, ben.id}));
    EXPECT_EQ(again.invitedUserIds, QStringList{cem.id}) << "withdrawn, then invited again";
    serverChange(group.id, cem.id, {{"invite_status", "accepted"}});
    // The creator, Ben and Cem have all accepted, where the same call gave 1 while both
    // invitations were open.
    EXPECT_EQ(runTask(service().syncGroupParticipantIdsFromSupabase(group.id)), 3);

    runTask(service().promoteGroupMemberToAdmin(group.id, ben.id));
    EXPECT_EQ(sortedIds(db().getChatById(group.id)->adminIds), sortedIds(idListJson({me.id, ben.id})));
    EXPECT_EQ(runTask(service().renameGroupConversation(group.id, "Klasse 9a")), "Klasse 9a");
    const QString picture = backend.url() + "/storage/v1/object/public/avatars/groups/" + group.id + "/avatar_1.jpg";
    runTask(service().updateGroupConversationAvatar(picture, group.id));
    EXPECT_EQ(db().getChatById(group.id)->avatarUrl, picture);

    runTask(service().removeMemberFromGroup(group.id, cem.id));
    EXPECT_EQ(sortedIds(db().getChatById(group.id)->participantIds), sortedIds(idListJson({me.id, ben.id})));
    // Removal does not delete the membership row on the server but marks it with the time of
    // leaving, so the row is looked up and its left_at checked.
    for (const auto& row : serverRows(group.id)) {
        if (row.toObject()["user_id"] == cem.id) {
            EXPECT_FALSE(row.toObject()["left_at"].isNull());
        }
    }

    // Ben demotes me; from then on I change nothing, and the client says why.
    ASSERT_EQ(backend.send("PATCH", "/rest/v1/participants?conversation_id=eq." + group.id + "&user_id=eq." + me.id,
                           json({{"role", "member"}}), {{"Prefer", "return=representation"}}, ben.accessToken)
                  .json.toArray()
                  .size(),
              1);
    // Copied after the demotion, so that the whole local row can be compared once the refused
    // changes have been tried.
    const auto before = *db().getChatById(group.id);
    // The helper hands back the exception's text, or "no error" if the call went through, so both
    // outcomes can be compared as text.
    EXPECT_EQ(test::errorOf(service().renameGroupConversation(group.id, "Meins")),
              "Exception: Only group admins can perform this action");
    EXPECT_EQ(test::errorOf(service().removeMemberFromGroup(group.id, ben.id)),
              "Exception: Only group admins can remove members");
    EXPECT_NE(test::errorOf(service().cancelGroupInvite(group.id, ben.id)), "no error")
        << "no client check here: the server refuses";
    EXPECT_EQ(*db().getChatById(group.id), before);

    // Leaving takes no admin rights. The local chat stays, with Ben as its one participant, and a
    // second attempt is refused because the account is no longer in it.
    runTask(service().leaveGroupConversation(group.id));
    EXPECT_EQ(db().getChatById(group.id)->participantIds, idListJson({ben.id}));
    EXPECT_EQ(test::errorOf(service().leaveGroupConversation(group.id)), "Exception: You are not a member of this group");
}

// My own row says admin, so the client's check lets every change through; but I have not
// accepted the invitation yet, and the server answers as to a non-admin. Each change is
// reported with the screens' sentence and nothing changes, here or there.
TEST_F(DataServiceOnDevserver, AChangeTheServerRefusesPastTheClientsCheckIsReported) {
    const auto ben = backend.signUp("Ben");
    const auto cem = backend.signUp("Cem");
    const QString group = conversation(ben, true, "Klasse 7b");
    serverRow(group, cem.id);
    const auto invited = backend.send("POST", "/rest/v1/rpc/invite_to_group",
                                      json({{"p_conversation_id", group}, {"p_invitee", me.id}}), {}, ben.accessToken);
    // The answer "invited" confirms that the membership is still pending, which is the state the
    // whole test depends on.
    ASSERT_EQ(invited.json.toString(), "invited") << invited.body.toStdString();
    ASSERT_EQ(backend.send("PATCH", "/rest/v1/participants?conversation_id=eq." + group + "&user_id=eq." + me.id,
                           json({{"role", "admin"}}), {{"Prefer", "return=representation"}}, ben.accessToken)
                  .json.toArray()
                  .size(),
              1);
    // No sync has run in this test, so the local group is written by hand. The copy taken next is
    // what each refused change is measured against.
    db().createChat(groupChatRow(group, "Klasse 7b", std::nullopt, {ben.id, cem.id}));
    const Chat before = *db().getChatById(group);

    // The call is kept as a function and not as a task, so a change starts only when the loop
    // reaches its case.
    struct Case {
        const char* name;
        std::function<QCoro::Task<>()> call;
        QString error;
    };
    // Renaming and removing are wrapped in small coroutines that drop the result, since the list
    // holds tasks without a value. Such a coroutine reaches its captures through the lambda, which
    // lives in this list until all cases have run.
    const QList<Case> cases{
        {"rename", [&]() -> QCoro::Task<> {
             auto renaming = service().renameGroupConversation(group, QStringLiteral("Meins"));
             co_await std::move(renaming);
         }, "Exception: Only group admins can perform this action"},
        {"picture", [&]() { return service().updateGroupConversationAvatar("https://evil.example/x.png", group); },
         "Exception: Only group admins can perform this action"},
        {"remove", [&]() -> QCoro::Task<> {
             auto removing = service().removeMemberFromGroup(group, cem.id);
             co_await std::move(removing);
         }, "Exception: Only group admins can remove members"},
        {"promote", [&]() { return service().promoteGroupMemberToAdmin(group, cem.id); },
         "Exception: Could not promote: member not found or inactive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test::errorOf(c.call()), c.error);
        // Compared after every case, so a change that slipped into the local row is reported under
        // the name of the call that made it.
        EXPECT_EQ(*db().getChatById(group), before);
    }
    // Cem was the target of both the removal and the promotion, so an empty left_at and the role
    // "member" show that neither reached the server.
    for (const auto& row : serverRows(group)) {
        if (row.toObject()["user_id"] != cem.id) continue;
        EXPECT_TRUE(row.toObject()["left_at"].isNull());
        EXPECT_EQ(row.toObject()["role"].toString(), "member");
    }
    // The conversation's own row covers the other two cases: the name is still the first one and
    // no picture has been set.
    const auto conversationRow = backend.send("GET", "/rest/v1/conversations?id=eq." + group, {}, {}, serviceToken());
    EXPECT_EQ(conversationRow.json.toArray().first()["name"].toString(), "Klasse 7b");
    EXPECT_TRUE(conversationRow.json.toArray().first()["avatar_url"].isNull());
}

}  // namespace
