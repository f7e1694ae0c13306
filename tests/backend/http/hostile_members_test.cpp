// Membership, blocks, group pictures and floods against a second account that tries what
// it must not: asking about groups it is not in, reading a group after leaving it,
// reaching someone who blocked it, replacing a group's picture without being its admin,
// sending requests and invitations by the hundred, and leaving with a notice that is not
// the leaver's to write.
#include "backend/devserver/pg_connection.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/local_server.h"
#include "tests/backend/http/new_id.h"
#include "tests/support/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

using namespace velm;
using test::BackendClient;
using test::BackendResponse;
using test::BackendUser;
using test::json;
using test::newId;

namespace {

// Runs several accounts against a local backend over HTTP and checks both what each one is refused
// and what it may still do. The fixture holds the client and the shared steps: calling a database
// function, reading a table, posting a message, opening a direct conversation, building a group
// and leaving it. Tests sign up their own accounts, set up a legitimate state through these
// helpers, then try what must fail. Where a status code alone proves too little, they count rows
// over a direct database connection, or repeat the action as a permitted account to show that the
// request itself was well formed.
class HostileMembers : public ::testing::Test {
protected:
    BackendResponse rpc(const BackendUser& as, const QString& name, const QJsonObject& args) {
        return backend.send("POST", "/rest/v1/rpc/" + name, json(args), {}, as.accessToken);
    }
    BackendResponse get(const BackendUser& as, const QString& pathAndQuery) {
        return backend.send("GET", pathAndQuery, {}, {}, as.accessToken);
    }
    // The sender is the account whose token is used, so a refusal here comes from the
    // conversation's state and not from a mismatched sender.
    BackendResponse postMessage(const BackendUser& as, const QString& conversationId) {
        return backend.send("POST", "/rest/v1/messages",
                            json({{"conversation_id", conversationId}, {"sender_id", as.id}, {"message_type", "text"},
                                  {"encrypted_content", "c2VjcmV0"}}),
                            {}, as.accessToken);
    }
    // The answer is a bare JSON string holding the conversation id. On failure the expectation is
    // recorded and the test goes on, with an empty id if the answer was no string.
    QString direct(const BackendUser& caller, const BackendUser& other) {
        const auto answer = rpc(caller, "get_or_create_direct_conversation", {{"user1_id", caller.id}, {"user2_id", other.id}});
        EXPECT_EQ(answer.status, 200) << answer.body.toStdString();
        return answer.json.toString();
    }
    // A group with the admin as its first member and the others invited and joined.
    QString group(const BackendUser& admin, const QList<const BackendUser*>& members = {}) {
        // The Prefer header makes the server send back the new row, as an array of one, which is
        // where the group's id comes from.
        const auto created = backend.send("POST", "/rest/v1/conversations", json({{"is_group", true}, {"name", "Klasse 7b"}}),
                                          {{"Prefer", "return=representation"}}, admin.accessToken);
        EXPECT_EQ(created.status, 201) << created.body.toStdString();
        const QString id = created.json.toArray().first()["id"].toString();
        // Creating the conversation and joining it are separate requests. The admin's own row must
        // come first, because the invitations below are sent in the admin's name.
        const auto joined = backend.send("POST", "/rest/v1/participants",
                                         json({{"conversation_id", id}, {"user_id", admin.id}, {"role", "admin"}}), {},
                                         admin.accessToken);
        EXPECT_EQ(joined.status, 201) << joined.body.toStdString();
        for (const auto* m : members) {
            EXPECT_EQ(rpc(admin, "invite_to_group", {{"p_conversation_id", id}, {"p_invitee", m->id}}).status, 200);
            // Dividing by 100 accepts every 2xx status, so an answer with a body (200) and one
            // without (204) both pass.
            EXPECT_EQ(rpc(*m, "accept_group_invite", {{"p_conversation_id", id}}).status / 100, 2);
        }
        return id;
    }
    // An ASSERT needs a function returning void and ends only this helper, not the test that
    // called it.
    void leave(const BackendUser& member, const QString& group) {
        // Leaving sets left_at on the member's own row and does not delete it, so the row can
        // still be listed afterwards. The filter on both ids keeps the change to that one
        // membership.
        const auto left = backend.send("PATCH", "/rest/v1/participants?conversation_id=eq." + group + "&user_id=eq." + member.id,
                                       json({{"left_at", "2030-01-01T00:00:00Z"}}), {}, member.accessToken);
        ASSERT_EQ(left.status / 100, 2) << left.body.toStdString();
    }

    BackendClient backend;
};

// Whether somebody belongs to a group is itself private. The questions about others are ones whose
// true answer is yes, so a false result shows that the answer was withheld.
TEST_F(HostileMembers, MembershipHelpersAnswerOnlyAboutTheCaller) {
    const auto admin = backend.signUp("HmAdmin"), member = backend.signUp("HmMember"), outsider = backend.signUp("HmOut");
    const QString g = group(admin, {&member});
    // False covers both an error status and a plain JSON false, so a refusal cannot be told from a
    // "no". The positive checks at the end of the test show that the helpers work when the
    // question is allowed.
    auto asks = [&](const BackendUser& as, const char* helper, const BackendUser& about) {
        const auto answer = rpc(as, helper, {{"p_conversation_id", g}, {"p_user_id", about.id}});
        return answer.status == 200 && answer.json == QJsonValue(true);
    };
    // An outsider learns nothing about the group's members or admins, nor a member about others.
    EXPECT_FALSE(asks(outsider, "is_conversation_participant", admin));
    EXPECT_FALSE(asks(outsider, "is_conversation_participant", member));
    EXPECT_FALSE(asks(outsider, "is_active_group_admin", admin));
    EXPECT_FALSE(asks(member, "is_active_group_admin", admin));
    EXPECT_FALSE(asks(member, "is_conversation_participant", admin));
    // About themselves the helpers answer.
    EXPECT_TRUE(asks(member, "is_conversation_participant", member));
    EXPECT_TRUE(asks(admin, "is_active_group_admin", admin));
    // The outsider may ask about herself, and here false is simply the true answer.
    EXPECT_FALSE(asks(outsider, "is_conversation_participant", outsider));
}

// The group is read once right after the leave and again after it has changed. Between the two,
// the admin adds a member, renames the group and posts, so each later read has something new that
// it could wrongly show.
TEST_F(HostileMembers, AMemberWhoLeftReadsNothingOfTheGroupFromThenOn) {
    const auto admin = backend.signUp("HlAdmin"), leaver = backend.signUp("HlLeaver"), later = backend.signUp("HlLater");
    const QString g = group(admin, {&leaver});
    // This must precede the invitation, the rename and the message below, since those stand for
    // what happened after he left.
    leave(leaver, g);
    EXPECT_FALSE(rpc(leaver, "is_conversation_participant", {{"p_conversation_id", g}, {"p_user_id", leaver.id}}).json.toBool());
    // What the group was when he left he still sees.
    ASSERT_EQ(get(leaver, "/rest/v1/conversations?select=name&id=eq." + g).json.toArray().size(), 1);

    // These steps are asserted, not merely expected: if one failed, there would be nothing new to
    // hide and the empty results below would prove nothing.
    ASSERT_EQ(rpc(admin, "invite_to_group", {{"p_conversation_id", g}, {"p_invitee", later.id}}).status, 200);
    ASSERT_EQ(rpc(later, "accept_group_invite", {{"p_conversation_id", g}}).status / 100, 2);
    const auto renamed = backend.send("PATCH", "/rest/v1/conversations?id=eq." + g, json({{"name", "Klasse 8b"}}), {},
                                      admin.accessToken);
    ASSERT_EQ(renamed.status / 100, 2) << renamed.body.toStdString();
    ASSERT_EQ(postMessage(admin, g).status, 201);

    // Who was in the group with him he still reads; who joined after he left, he does not.
    QStringList members;
    // The query asks for no order, so the ids are collected and both lists sorted before they are
    // compared.
    for (const auto& row : get(leaver, "/rest/v1/participants?select=user_id&conversation_id=eq." + g).json.toArray())
        members << row.toObject()["user_id"].toString();
    members.sort();
    // The leaver's own row is among those he still reads; the account that joined later must be
    // missing.
    QStringList earlier{admin.id, leaver.id};
    earlier.sort();
    EXPECT_EQ(members, earlier);
    // The same query found one row before the rename. Now it finds none, so he learns neither the
    // new name nor that there is one.
    EXPECT_EQ(get(leaver, "/rest/v1/conversations?select=name&id=eq." + g).json.toArray().size(), 0);
    EXPECT_EQ(get(leaver, "/rest/v1/messages?select=id&conversation_id=eq." + g).json.toArray().size(), 0);
    // The members who stayed still read it all.
    EXPECT_EQ(get(later, "/rest/v1/participants?select=user_id&conversation_id=eq." + g).json.toArray().size(), 3);
    EXPECT_EQ(get(later, "/rest/v1/conversations?select=name&id=eq." + g).json[0]["name"].toString(), "Klasse 8b");
}

// The block is tried on every route used here to reach the blocker: opening a direct conversation,
// writing into an existing one, a group invitation and a friend request. The second half shows
// where a block ends.
TEST_F(HostileMembers, ABlockHoldsForDirectConversationsMessagesAndInvitations) {
    const auto blocker = backend.signUp("HbBlocker"), mallory = backend.signUp("HbMallory"), other = backend.signUp("HbOther");
    const QString before = direct(mallory, blocker);  // opened before the block
    // Mallory is admin of this group, so the refused invitation further down can't be put down to
    // a missing right to invite.
    const QString malloryGroup = group(mallory);
    // With no further arguments the block covers messages, unlike the call with explicit flags
    // further down.
    ASSERT_EQ(rpc(blocker, "set_block", {{"p_target", mallory.id}}).status / 100, 2);

    const auto opened = rpc(mallory, "get_or_create_direct_conversation", {{"user1_id", mallory.id}, {"user2_id", blocker.id}});
    EXPECT_EQ(opened.status, 403) << opened.body.toStdString();
    EXPECT_EQ(opened.json["message"].toString(), "blocked");
    // The conversation already exists and both are in it, so the block has to be checked for each
    // message and not only when a conversation is opened.
    EXPECT_EQ(postMessage(mallory, before).status, 403);
    EXPECT_EQ(postMessage(blocker, before).status, 403);  // nor the other way while the block stands
    const auto invited = rpc(mallory, "invite_to_group", {{"p_conversation_id", malloryGroup}, {"p_invitee", blocker.id}});
    EXPECT_EQ(invited.status, 403) << invited.body.toStdString();
    EXPECT_EQ(invited.json["message"].toString(), "blocked");
    EXPECT_EQ(rpc(mallory, "send_friend_request_with_intro", {{"p_target", blocker.id}, {"p_encrypted_content", "aGk="}}).status,
              403);
    // Nothing reached the blocker.
    EXPECT_EQ(get(blocker, "/rest/v1/messages?select=id&conversation_id=eq." + before).json.toArray().size(), 0);
    // The refused invitation must leave no participant row that the blocker could read.
    EXPECT_EQ(get(blocker, "/rest/v1/participants?select=user_id&conversation_id=eq." + malloryGroup).json.toArray().size(), 0);

    // A block of calls alone leaves messages alone; someone unblocked is reached again.
    const QString calls = direct(other, blocker);
    // Same function with its flags spelled out: messages stay open and only calls are blocked, so
    // the next message gets 201 instead of 403.
    ASSERT_EQ(rpc(blocker, "set_block", {{"p_target", other.id}, {"p_blocks_messages", false}, {"p_blocks_calls", true}}).status / 100, 2);
    EXPECT_EQ(postMessage(other, calls).status, 201);
    // The blocker lifts the block by stamping unblocked_at, so the row stays in the table and a
    // block counts only while that column is unset.
    const auto lifted = backend.send("PATCH", "/rest/v1/blocked_users?blocker_id=eq." + blocker.id + "&blocked_id=eq." + mallory.id,
                                     json({{"unblocked_at", "2030-01-01T00:00:00Z"}}), {}, blocker.accessToken);
    ASSERT_EQ(lifted.status / 100, 2) << lifted.body.toStdString();
    EXPECT_EQ(postMessage(mallory, before).status, 201);
    // Opening the conversation again returns the old id, not a second conversation for the same
    // pair.
    EXPECT_EQ(direct(mallory, blocker), before);
}

// Four kinds of account without the right try to add, replace and delete a picture: an ordinary
// member, someone invited who has not accepted, a former member and an outsider.
TEST_F(HostileMembers, OnlyActiveAdminsWriteAndRemoveTheGroupPicture) {
    const auto admin = backend.signUp("HpAdmin"), member = backend.signUp("HpMember"), invitee = backend.signUp("HpInvitee"),
               former = backend.signUp("HpFormer"), outsider = backend.signUp("HpOut");
    const QString g = group(admin, {&member, &former});
    leave(former, g);
    // Invited but deliberately not accepted, so this account is known to the group without being
    // an active member.
    ASSERT_EQ(rpc(admin, "invite_to_group", {{"p_conversation_id", g}, {"p_invitee", invitee.id}}).status, 200);
    // The x-upsert header decides what is tried: false creates a new object, true may overwrite
    // one already stored under that name.
    auto upload = [&](const BackendUser& as, const QString& name, bool upsert) {
        return backend.send("POST", "/storage/v1/object/avatars/" + name, "jpeg",
                            {{"Content-Type", "image/jpeg"}, {"x-upsert", upsert ? "true" : "false"}}, as.accessToken).status;
    };
    // Counts the object's row directly in the database, so the result doesn't depend on what a
    // user's token is allowed to see. A missing value reads as 0.
    auto stored = [&](const QString& name) {
        devserver::PgConnection owner(test::LocalServer::ownerConninfo());
        return owner.exec("SELECT count(*) FROM storage.objects WHERE bucket_id = 'avatars' AND name = $1", {name.toUtf8()})
            .rows.value(0).value(0).value_or("0").toInt();
    };
    // The group's id is part of the path, and that folder is what ties a picture to the group
    // whose admins may write it.
    const QString picture = "groups/" + g + "/group_1.jpg";
    ASSERT_EQ(upload(admin, picture, false), 200);

    for (const auto* hostile : {&member, &invitee, &former, &outsider}) {
        SCOPED_TRACE(hostile->username.toStdString());
        EXPECT_EQ(upload(*hostile, "groups/" + g + "/mine.jpg", false) / 100, 4);
        // The name is taken by the admin's picture, so this tries an overwrite, while the upload
        // before it tried a new name.
        EXPECT_EQ(upload(*hostile, picture, true) / 100, 4);
        const QJsonObject body{{"prefixes", QJsonArray{picture}}};
        // The status is left unchecked on purpose of the count below: what matters is that the
        // picture is still stored, whatever the answer to the delete says.
        backend.send("DELETE", "/storage/v1/object/avatars", json(body), {}, hostile->accessToken);
        EXPECT_EQ(stored(picture), 1);
        EXPECT_EQ(stored("groups/" + g + "/mine.jpg"), 0);
    }
    // A folder that names no group is refused, not an error of the server.
    EXPECT_EQ(upload(admin, "groups/not-a-group/x.jpg", false), 403);
    const QJsonObject body{{"prefixes", QJsonArray{picture}}};
    // The admin sends the same delete body as the others did. Its success shows that the request
    // works, so the picture survived earlier because of who was asking.
    EXPECT_EQ(backend.send("DELETE", "/storage/v1/object/avatars", json(body), {}, admin.accessToken).status, 200);
    EXPECT_EQ(stored(picture), 0);
}

// Each limit is found by repeating an action and undoing it until the server answers 429. Undoing
// must not give the allowance back, or the loops would never be refused.
TEST_F(HostileMembers, FriendRequestsIntroMessagesAndInvitationsAreLimitedPerAccount) {
    const auto flooder = backend.signUp("HfFlood"), target = backend.signUp("HfTarget"), bystander = backend.signUp("HfBy");
    // Request and withdraw, again and again: every new request and every intro counts.
    auto cycles = [&](const BackendUser& as, const QJsonObject& request, int most) {
        // Returns the number of the first refused attempt, or most + 1 if none was refused. A
        // result of 11 therefore means that ten went through.
        for (int i = 1; i <= most; ++i) {
            const auto sent = rpc(as, "send_friend_request_with_intro", request);
            if (sent.status == 429) {
                EXPECT_TRUE(sent.json["message"].toString().startsWith("rate_limited")) << sent.body.toStdString();
                EXPECT_EQ(sent.json["code"].toString(), "PT429");
                return i;
            }
            EXPECT_EQ(sent.status, 200) << sent.body.toStdString();
            // The request is withdrawn so that the next round sends a new one instead of meeting
            // one still pending.
            EXPECT_EQ(rpc(as, "cancel_friend_request", {{"p_other", target.id}}).status / 100, 2);
        }
        return most + 1;
    };
    // The cap of 40 lies well above the expected limit, so a missing limit shows up as 41 and not
    // as an endless loop.
    EXPECT_EQ(cycles(flooder, {{"p_target", target.id}, {"p_encrypted_content", "aGk="}}, 40), 11);
    devserver::PgConnection owner(test::LocalServer::ownerConninfo());
    const auto intros = owner.exec("SELECT count(*) FROM public.messages WHERE sender_id = $1 AND recipient_id = $2",
                                   {flooder.id.toUtf8(), target.id.toUtf8()});
    // Ten accepted rounds left ten intros: withdrawing a request doesn't remove its intro, and the
    // refused eleventh stored none.
    EXPECT_EQ(intros.rows.value(0).value(0).value_or("0").toInt(), 10);
    // Without intros the requests have a bound of their own; another account is not held to it.
    EXPECT_EQ(cycles(flooder, {{"p_target", target.id}}, 40), 21);
    // Same target, different sender: the limit belongs to the account that sends, not to the one
    // that receives.
    EXPECT_EQ(rpc(bystander, "send_friend_request_with_intro", {{"p_target", target.id}}).status, 200);

    // Invitations: invite and withdraw.
    const QString g = group(flooder);
    // Zero means not refused yet; if the loop runs out, it stays zero and the final check fails.
    int refusedAt = 0;
    for (int i = 1; i <= 110 && !refusedAt; ++i) {
        const auto invited = rpc(flooder, "invite_to_group", {{"p_conversation_id", g}, {"p_invitee", target.id}});
        if (invited.status == 429) {
            refusedAt = i;
            break;
        }
        ASSERT_EQ(invited.status, 200) << invited.body.toStdString();
        // Withdrawn each time, so that the same person can be invited anew and one target is
        // enough to reach the limit.
        ASSERT_EQ(rpc(flooder, "cancel_group_invite", {{"p_conversation_id", g}, {"p_invitee", target.id}}).status / 100, 2);
    }
    // One hundred invitations pass and the next is refused. Building the group used none of them,
    // as it was created without other members.
    EXPECT_EQ(refusedAt, 101);
}

// Leaving and writing the notice is one call that must do both or neither. After each refusal the
// test therefore checks the stored messages and, inside the group, the membership as well.
TEST_F(HostileMembers, ALeaveAndItsNoticeAreStoredTogetherOrNotAtAll) {
    const auto admin = backend.signUp("HnAdmin"), mallory = backend.signUp("HnMallory"), other = backend.signUp("HnOther");
    const QString g = group(admin, {&mallory, &other});
    const QString elsewhere = group(other);
    devserver::PgConnection owner(test::LocalServer::ownerConninfo());
    // Counts every message of this sender in the conversation, not just notices, so anything
    // written there beforehand has to be included in the expected number.
    auto notices = [&](const QString& conversation, const BackendUser& sender) {
        return owner.exec("SELECT count(*) FROM public.messages WHERE conversation_id = $1 AND sender_id = $2",
                          {conversation.toUtf8(), sender.id.toUtf8()}).rows.value(0).value(0).value_or("0").toInt();
    };
    auto active = [&](const QString& conversation, const BackendUser& member) {
        return owner.exec("SELECT count(*) FROM public.participants WHERE conversation_id = $1 AND user_id = $2 "
                          "AND left_at IS NULL", {conversation.toUtf8(), member.id.toUtf8()})
                   .rows.value(0).value(0).value_or("0").toInt() == 1;
    };
    const QString taken = newId();
    // An existing message whose id a later case reuses for its notice. It is sent as the admin, so
    // the admin's count in this group starts at 1.
    owner.exec("INSERT INTO public.messages (id, conversation_id, sender_id, type, message_type) "
               "VALUES ($1, $2, $3, 'text', 'text')", {taken.toUtf8(), g.toUtf8(), admin.id.toUtf8()});
    // Within this test the name hides the fixture's helper, which changes the row directly and
    // writes no notice.
    auto leave = [&](const BackendUser& as, const QString& conversation, const QJsonObject& change = {}) {
        QJsonObject notice{{"id", newId()}, {"encrypted_content", "c2VhbGVk"}, {"encryption_metadata", QJsonObject{}},
                           {"encryption_epoch", 1}};
        // The notice starts out acceptable and the given fields replace its defaults, so a refusal
        // can be traced to the one thing a case changed.
        for (auto it = change.begin(); it != change.end(); ++it) notice[it.key()] = it.value();
        return rpc(as, "leave_group_with_notice", {{"p_conversation_id", conversation}, {"p_notice", notice}});
    };
    struct Refusal {
        const char* name;
        const BackendUser* as;
        QString conversation;
        QJsonObject change;
    };
    // The entries point at the accounts above, which outlive the list. The first and last cases
    // send an untouched notice, so there it is the caller's standing that is refused.
    const QList<Refusal> refusals{
        {"in a group she is not in", &mallory, elsewhere, {}},
        {"with a notice in the clear", &mallory, g, {{"encrypted_content", ""}}},
        {"with a notice whose id is another message's", &mallory, g, {{"id", taken}}},
        {"as the group's only admin", &admin, g, {}},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        const auto answer = leave(*r.as, r.conversation, r.change);
        EXPECT_EQ(answer.status / 100, 4) << answer.body.toStdString();
        // The expected 1 for the admin is the message inserted above; mallory has written nothing,
        // so hers is 0. Either way the refused call added no row.
        EXPECT_EQ(notices(r.conversation, *r.as), r.as == &admin ? 1 : 0);
        // Mallory was never in the other group, so membership is checked only where there was one
        // to keep.
        if (r.conversation == g) EXPECT_TRUE(active(g, *r.as));
    }
    // 23514 is PostgreSQL's code for a check violation. Testing it pins down the reason for
    // refusing the only admin, which the status class alone would not.
    EXPECT_EQ(leave(admin, g).json["code"].toString(), "23514");

    // Her own leave stores one notice, sent by her whatever it claims, and ends her membership.
    const auto left = leave(mallory, g, {{"sender_id", admin.id}});
    ASSERT_EQ(left.status, 200) << left.body.toStdString();
    // The notice named the admin as its sender. Finding it under mallory's id shows that the
    // server took the sender from the caller and ignored the claim.
    EXPECT_EQ(notices(g, mallory), 1);
    EXPECT_FALSE(active(g, mallory));
    // Once gone, a second leave writes nothing more.
    EXPECT_EQ(leave(mallory, g).status / 100, 4);
    EXPECT_EQ(notices(g, mallory), 1);
}

// The "removed" notice is stored with the removal or not at all, only by an active admin,
// and the removed member reads that notice and nothing written after it.
TEST_F(HostileMembers, ARemovalAndItsNoticeAreStoredTogetherAndReachTheRemovedMember) {
    const auto admin = backend.signUp("HrAdmin"), mallory = backend.signUp("HrMallory"), cyd = backend.signUp("HrCyd"),
               outsider = backend.signUp("HrOut");
    const QString g = group(admin, {&mallory, &cyd});
    devserver::PgConnection owner(test::LocalServer::ownerConninfo());
    // Counts system messages from any sender. The ordinary message posted below must not be
    // counted, which is why 0 is expected during the refusals.
    auto systemRows = [&](const QString& conversation) {
        return owner.exec("SELECT count(*) FROM public.messages WHERE conversation_id = $1 AND type = 'system'",
                          {conversation.toUtf8()}).rows.value(0).value(0).value_or("0").toInt();
    };
    auto active = [&](const BackendUser& member) {
        return owner.exec("SELECT count(*) FROM public.participants WHERE conversation_id = $1 AND user_id = $2 "
                          "AND left_at IS NULL", {g.toUtf8(), member.id.toUtf8()})
                   .rows.value(0).value(0).value_or("0").toInt() == 1;
    };
    auto remove = [&](const BackendUser& as, const BackendUser& member, const QJsonObject& change = {}) {
        QJsonObject notice{{"id", newId()}, {"encrypted_content", "c2VhbGVk"}, {"encryption_metadata", QJsonObject{}},
                           {"encryption_epoch", 1}};
        for (auto it = change.begin(); it != change.end(); ++it) notice[it.key()] = it.value();
        return rpc(as, "remove_group_member_with_notice", {{"p_conversation_id", g}, {"p_member", member.id}, {"p_notice", notice}});
    };
    // Gives the group an earlier message, so that the removed member's view can be shown to leave
    // it out.
    ASSERT_EQ(postMessage(admin, g).status / 100, 2);  // before the removal

    struct Refusal {
        const char* name;
        const BackendUser* as;
        const BackendUser* member;
        QJsonObject change;
    };
    // The first two cases vary the caller, the next two the person to be removed, and the last the
    // notice, each against an otherwise acceptable call.
    const QList<Refusal> refusals{
        {"by a member who is not an admin", &mallory, &cyd, {}},
        {"by an outsider", &outsider, &cyd, {}},
        {"of someone who is not a member", &admin, &outsider, {}},
        {"of the caller himself", &admin, &admin, {}},
        {"with a notice in the clear", &admin, &cyd, {{"encrypted_content", ""}}},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        const auto answer = remove(*r.as, *r.member, r.change);
        EXPECT_EQ(answer.status / 100, 4) << answer.body.toStdString();
        EXPECT_EQ(systemRows(g), 0);
        // Cyd is checked after every case, also where somebody else was named, so a refused call
        // can't have removed her by the way.
        EXPECT_TRUE(active(cyd));
    }

    const auto removed = remove(admin, cyd);
    ASSERT_EQ(removed.status, 200) << removed.body.toStdString();
    // The answer carries the stored notice's id, which is later compared with the one message the
    // removed member can read.
    const QString noticeId = removed.json["id"].toString();
    EXPECT_FALSE(active(cyd));
    EXPECT_EQ(systemRows(g), 1);
    ASSERT_EQ(postMessage(admin, g).status / 100, 2);  // after the removal

    // The removed member reads the notice of his removal, and neither the group's earlier
    // messages nor what was written since; the remaining member reads all of it.
    const auto seen = get(cyd, "/rest/v1/messages?conversation_id=eq." + g + "&select=id,type");
    ASSERT_EQ(seen.status, 200) << seen.body.toStdString();
    // Asserted because the next line takes the first element, which an empty array doesn't have.
    ASSERT_EQ(seen.json.toArray().size(), 1) << seen.body.toStdString();
    EXPECT_EQ(seen.json.toArray().first()["id"].toString(), noticeId);
    // Three for the member who stayed: the message before the removal, the notice and the message
    // after it.
    EXPECT_EQ(get(mallory, "/rest/v1/messages?conversation_id=eq." + g + "&select=id").json.toArray().size(), 3);
    // Once gone, a second removal writes nothing more.
    EXPECT_EQ(remove(admin, cyd).status / 100, 4);
    EXPECT_EQ(systemRows(g), 1);
}

}  // namespace
