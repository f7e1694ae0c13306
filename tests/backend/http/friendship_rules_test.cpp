// Friendships, blocks and group-invitation answers against accounts that try what they
// must not: writing friendships directly, answering requests that are not theirs,
// friending through a block, reading others' rows, joining a full group.
#include "backend/devserver/jwt.h"
#include "core/clock.h"
#include "tests/backend/http/backend_client.h"
#include "tests/support/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

#include <vector>

using namespace velm;
using test::BackendClient;
using test::BackendResponse;
using test::BackendUser;
using test::json;

namespace {

// Drives the backend over HTTP as several signed-up accounts and compares what each is answered
// with what the tables then hold. Procedures go through rpc() under the caller's own token, while
// serverRows() and serverMember() use a service_role token to read or plant rows independently of
// the accounts being tested. A refusal is therefore usually checked twice, once in the reply and
// once in the stored rows. Steps within a test build on each other, since later expectations rely
// on requests, blocks and memberships left by earlier ones.
class FriendshipRules : public ::testing::Test {
protected:
    // The caller is identified by the access token alone; args become the JSON body, so a
    // procedure without parameters still gets an empty object.
    BackendResponse rpc(const BackendUser& user, const QString& name, const QJsonObject& args = {}) {
        return backend.send("POST", "/rest/v1/rpc/" + name, json(args), {}, user.accessToken);
    }
    // Note fields are merged beside p_target, so an empty note sends a plain request. insert()
    // replaces an existing key, which means a note carrying p_target would override the addressee.
    BackendResponse request(const BackendUser& from, const BackendUser& to, const QJsonObject& note = {}) {
        QJsonObject args{{"p_target", to.id}};
        for (auto it = note.begin(); it != note.end(); ++it) args.insert(it.key(), it.value());
        return rpc(from, "send_friend_request_with_intro", args);
    }
    // The clock gives milliseconds and the token's times are in seconds, hence the division. Each
    // call signs a new token that expires 600 seconds later, using the backend's own secret.
    QString serviceToken() {
        const qint64 now = core::clock().nowMs() / 1000;
        return QString::fromLatin1(
            devserver::signJwt({{"role", "service_role"}, {"iat", now}, {"exp", now + 600}}, backend.secret()));
    }
    // Reads under the service role, so the result shows what is stored and not what one account
    // may see. A reply that is not a JSON array comes back as an empty list.
    QJsonArray serverRows(const QString& pathAndQuery) {
        return backend.send("GET", pathAndQuery, {}, {}, serviceToken()).json.toArray();
    }
    // A pair is looked up by its smaller id in user_a and its larger in user_b, so pairRows(a, b)
    // and pairRows(b, a) ask for the same row whoever sent the request.
    QJsonArray pairRows(const BackendUser& a, const BackendUser& b) {
        const QString low = std::min(a.id, b.id);
        const QString high = std::max(a.id, b.id);
        return serverRows("/rest/v1/friendships?user_a=eq." + low + "&user_b=eq." + high);
    }
    // Sorting makes the result independent of the order the server lists rows in. Comparing it
    // with a single id also catches extra rows, because two ids would give "id1,id2".
    static QString idsOf(const QJsonArray& rows, const char* column) {
        QStringList ids;
        for (const auto& row : rows) ids << row.toObject().value(QLatin1String(column)).toString();
        ids.sort();
        return ids.join(',');
    }
    // The admin creates the conversation and then adds their own participant row, both under their
    // own token. The Prefer header makes the insert return the new row, which is where the id
    // comes from. The checks are EXPECT because gtest's ASSERT macros need a function returning
    // void.
    QString makeGroup(const BackendUser& admin) {
        const auto created = backend.send("POST", "/rest/v1/conversations", json({{"is_group", true}, {"name", "7b"}}),
                                          {{"Prefer", "return=representation"}}, admin.accessToken);
        EXPECT_EQ(created.status, 201) << created.body.toStdString();
        const QString id = created.json.toArray().first()["id"].toString();
        EXPECT_EQ(backend.send("POST", "/rest/v1/participants",
                               json({{"conversation_id", id}, {"user_id", admin.id}, {"role", "admin"}}), {},
                               admin.accessToken)
                      .status,
                  201);
        return id;
    }
    // Plants a membership in the given invite_status directly, without going through an invitation
    // procedure. A failed ASSERT here leaves only this helper; the calling test carries on.
    void serverMember(const QString& group, const BackendUser& user, const char* status) {
        const auto written = backend.send(
            "POST", "/rest/v1/participants",
            json({{"conversation_id", group}, {"user_id", user.id}, {"invite_status", status}}), {}, serviceToken());
        ASSERT_EQ(written.status, 201) << written.body.toStdString();
    }

    // gtest builds a new fixture object for each test, so each one starts with its own client.
    BackendClient backend;
};

TEST_F(FriendshipRules, ARequestWithANoteBecomesAFriendshipAndTheServerKeepsOnlyCiphertext) {
    const auto a = backend.signUp("FrA");
    const auto b = backend.signUp("FrB");

    // The note's fields are opaque to this test: what matters is that the same text is found again
    // in the stored message below.
    const auto sent = request(a, b, {{"p_encrypted_content", "Y2lwaGVydGV4dA=="},
                                     {"p_iv", "aXY="},
                                     {"p_metadata", QJsonObject{{"authTag", "dGFn"}, {"v", 2}}}});
    ASSERT_EQ(sent.status, 200) << sent.body.toStdString();
    EXPECT_EQ(sent.json["status"].toString(), "pending");
    const QString conversation = sent.json["conversation_id"].toString();
    const QString message = sent.json["message_id"].toString();
    // 36 is the length of a UUID written with hyphens, 32 hex digits plus 4. The test stops here
    // otherwise, because the next query needs a real message id.
    ASSERT_EQ(message.size(), 36);

    const auto stored = serverRows("/rest/v1/messages?id=eq." + message).first().toObject();
    EXPECT_EQ(stored["sender_id"].toString(), a.id);
    EXPECT_EQ(stored["recipient_id"].toString(), b.id);
    EXPECT_EQ(stored["conversation_id"].toString(), conversation);
    // The ciphertext must come back unchanged, with the content column null and the row marked as
    // encrypted.
    EXPECT_EQ(stored["encrypted_content"].toString(), "Y2lwaGVydGV4dA==");
    EXPECT_TRUE(stored["content"].isNull());
    EXPECT_TRUE(stored["is_encrypted"].toBool());

    // Each side lists the request from its own end; a third account sees nothing of it.
    const auto c = backend.signUp("FrC");
    EXPECT_EQ(rpc(a, "list_pending_requests").json[0]["direction"].toString(), "outgoing");
    // The addressee's entry names the other party, so other_id and username are the sender's and
    // not b's own.
    const auto incoming = rpc(b, "list_pending_requests").json[0].toObject();
    EXPECT_EQ(incoming["direction"].toString(), "incoming");
    EXPECT_EQ(incoming["other_id"].toString(), a.id);
    EXPECT_EQ(incoming["username"].toString(), a.username);
    EXPECT_EQ(rpc(c, "list_pending_requests").json.toArray().size(), 0);
    // The same unfiltered GET is sent for c and for b; only the token differs, so the differing
    // row counts come from what the server lets each account see.
    EXPECT_EQ(backend.send("GET", "/rest/v1/friendships", {}, {}, c.accessToken).json.toArray().size(), 0);
    EXPECT_EQ(backend.send("GET", "/rest/v1/friendships", {}, {}, b.accessToken).json.toArray().size(), 1);

    // Only the addressee answers: the sender and a stranger cannot accept for him.
    EXPECT_EQ(rpc(a, "accept_friend_request", {{"p_other", b.id}}).status / 100, 4);
    // c names a, with whom c has no request, so the pending row between a and b must not be picked
    // up.
    EXPECT_EQ(rpc(c, "accept_friend_request", {{"p_other", a.id}}).status / 100, 4);
    // Success here also shows that the two refused attempts left the request pending.
    const auto accepted = rpc(b, "accept_friend_request", {{"p_other", a.id}});
    ASSERT_EQ(accepted.status, 200) << accepted.body.toStdString();
    EXPECT_EQ(accepted.json.toString(), "accepted");
    // Acceptance makes one row serve both sides: each account lists the other as friend_id.
    EXPECT_EQ(idsOf(rpc(a, "list_friends").json.toArray(), "friend_id"), b.id);
    EXPECT_EQ(idsOf(rpc(b, "list_friends").json.toArray(), "friend_id"), a.id);
    EXPECT_EQ(rpc(c, "list_friends").json.toArray().size(), 0);

    // Unfriending is either side's; a stranger cannot end it.
    EXPECT_EQ(rpc(c, "unfriend", {{"p_other", a.id}}).status / 100, 4);
    EXPECT_EQ(rpc(b, "unfriend", {{"p_other", a.id}}).status, 204);
    // Unfriending removes the row itself; it does not leave one behind with another status.
    EXPECT_EQ(pairRows(a, b).size(), 0);
}

TEST_F(FriendshipRules, AMirroredRequestAcceptsAndEachAnswerBelongsToOneSide) {
    const auto a = backend.signUp("MiA");
    const auto b = backend.signUp("MiB");
    ASSERT_EQ(request(a, b).json["status"].toString(), "pending");
    EXPECT_EQ(request(a, b).json["status"].toString(), "pending") << "asking twice changes nothing";
    // b asks a while a's request is still pending, and the crossing request counts as the answer
    // to it.
    const auto mirrored = request(b, a);
    EXPECT_EQ(mirrored.json["status"].toString(), "accepted");
    EXPECT_TRUE(mirrored.json["message_id"].isNull()) << "no note, no message";
    EXPECT_EQ(pairRows(a, b).first()["status"].toString(), "accepted");

    // Declining is the addressee's, cancelling the sender's, each only for a pending row.
    const auto c = backend.signUp("MiC");
    const auto d = backend.signUp("MiD");
    // This request stays pending through the wrong-side attempts below, so those are refused for
    // who is asking and not for a missing row.
    ASSERT_EQ(request(c, d).status, 200);
    EXPECT_EQ(rpc(c, "decline_friend_request", {{"p_other", d.id}}).status / 100, 4) << "the sender declines";
    EXPECT_EQ(rpc(d, "cancel_friend_request", {{"p_other", c.id}}).status / 100, 4) << "the addressee cancels";
    // a did send this request, so it is the accepted status that stands in the way, not the side.
    EXPECT_EQ(rpc(a, "cancel_friend_request", {{"p_other", b.id}}).status / 100, 4) << "an accepted row";
    EXPECT_EQ(rpc(c, "cancel_friend_request", {{"p_other", d.id}}).status, 204);
    // Cancelling has to free the pair, or this second request could not be set up for the decline
    // that follows.
    ASSERT_EQ(request(c, d).status, 200);
    EXPECT_EQ(rpc(d, "decline_friend_request", {{"p_other", c.id}}).status, 204);
    EXPECT_EQ(pairRows(c, d).size(), 0);
    EXPECT_EQ(request(c, d).json["status"].toString(), "pending") << "a declined request can be sent again";
}

// Calls the procedures and tables directly with input a well-behaved client would stop, and
// expects a specific error message from the server for each procedure case.
TEST_F(FriendshipRules, TheServerRefusesWhatAClientSkippingItsChecksWouldSend) {
    const auto a = backend.signUp("HoA");
    const auto b = backend.signUp("HoB");
    const auto c = backend.signUp("HoC");

    // Holds a reply already received, so the loop only compares; name labels the failing case in
    // the output.
    struct Case {
        const char* name;
        BackendResponse answer;
        const char* message;
    };
    // A well-formed random id, so the expected answer is an unknown user and not a malformed
    // argument.
    const QString nobody = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Must come before the table below, whose two "blocked" cases look at this one block from both
    // ends.
    ASSERT_EQ(rpc(b, "set_block", {{"p_target", c.id}}).status, 204);
    // Elements of a braced list are evaluated in order, so the requests go out one after another
    // while the vector is built. The note of 8193 characters has to be over the limit.
    const std::vector<Case> cases{
        {"oneself", request(a, a), "cannot_friend_self"},
        {"no such account", rpc(a, "send_friend_request_with_intro", {{"p_target", nobody}}), "user_not_found"},
        {"blocked by the target", request(c, b), "blocked"},
        {"blocking the target", request(b, c), "blocked"},
        {"a note past the limit", request(a, b, {{"p_encrypted_content", QString(8193, 'x')}}), "intro_message_too_long"},
        {"accepting for nobody", rpc(a, "accept_friend_request", {{"p_other", nobody}}), "user_not_found"},
    };
    for (const auto& c : cases) {
        // Integer division keeps the hundreds, so 400 to 499 all give 4; the exact code is left
        // open and the message carries the precise expectation.
        EXPECT_EQ(c.answer.status / 100, 4) << c.name;
        EXPECT_EQ(c.answer.json["message"].toString(), c.message) << c.name;
    }
    EXPECT_EQ(pairRows(a, b).size(), 0) << "the over-long note made no request";

    // Signed out, every procedure is refused.
    BackendUser anon;
    for (const char* name : {"list_friends", "list_pending_requests"}) {
        EXPECT_EQ(rpc(anon, name).status / 100, 4) << name;
    }
    // The target is a real account, so the refusal cannot be put down to an unknown user.
    EXPECT_EQ(rpc(anon, "send_friend_request_with_intro", {{"p_target", a.id}}).status / 100, 4);

    // Nobody writes friendships or another's blocks directly.
    const QString low = std::min(a.id, b.id);
    const QString high = std::max(a.id, b.id);
    // The ids are in the stored order and requested_by is the caller's own, so what is left to
    // refuse is writing an accepted row directly.
    const auto forged = backend.send(
        "POST", "/rest/v1/friendships",
        json({{"user_a", low}, {"user_b", high}, {"status", "accepted"}, {"requested_by", a.id}}), {}, a.accessToken);
    EXPECT_EQ(forged.status / 100, 4);
    EXPECT_EQ(pairRows(a, b).size(), 0);
    // With return=representation the reply lists the rows that were changed, so an empty array
    // means the filter and the caller's rights together matched none.
    const auto unblock = backend.send("PATCH", "/rest/v1/blocked_users?blocker_id=eq." + b.id,
                                      json({{"unblocked_at", "2026-01-01T00:00:00Z"}}),
                                      {{"Prefer", "return=representation"}}, c.accessToken);
    EXPECT_EQ(unblock.json.toArray().size(), 0) << "the blocked user lifts the block";
    EXPECT_EQ(backend.send("GET", "/rest/v1/blocked_users", {}, {}, c.accessToken).json.toArray().size(), 0);
    // Confirms through behaviour that the block still holds after the attempted PATCH.
    EXPECT_EQ(request(c, b).json["message"].toString(), "blocked");

    // Blocking ends a pending request between the two.
    ASSERT_EQ(request(a, b).status, 200);
    ASSERT_EQ(rpc(b, "set_block", {{"p_target", a.id}}).status, 204);
    EXPECT_EQ(pairRows(a, b).size(), 0);
}

TEST_F(FriendshipRules, ABlocksScopeIsTheBlockersToSetAndEndAndNobodyElsesToTouch) {
    const auto blocker = backend.signUp("ScA");
    const auto blocked = backend.signUp("ScB");
    const auto other = backend.signUp("ScC");
    // The query names no blocker, so which rows come back depends on the token alone. That lets
    // the same call check the blocker, the blocked and a stranger.
    const auto myRows = [&](const BackendUser& who) {
        return backend.send("GET", "/rest/v1/blocked_users?select=id,blocked_id,blocks_messages,blocks_calls,unblocked_at",
                            {}, {}, who.accessToken).json.toArray();
    };
    // Asks for the changed rows back, so callers can tell an update that touched a row from one
    // that matched nothing.
    const auto patch = [&](const BackendUser& who, const QString& query, const QJsonObject& values) {
        return backend.send("PATCH", "/rest/v1/blocked_users?" + query, json(values),
                            {{"Prefer", "return=representation"}}, who.accessToken);
    };

    // Messages only, then calls only: one active row whose flags follow.
    ASSERT_EQ(rpc(blocker, "set_block", {{"p_target", blocked.id}, {"p_blocks_messages", true}, {"p_blocks_calls", false}}).status, 204);
    ASSERT_EQ(myRows(blocker).size(), 1);
    EXPECT_TRUE(myRows(blocker).at(0).toObject()["blocks_messages"].toBool());
    EXPECT_FALSE(myRows(blocker).at(0).toObject()["blocks_calls"].toBool());
    ASSERT_EQ(rpc(blocker, "set_block", {{"p_target", blocked.id}, {"p_blocks_messages", false}, {"p_blocks_calls", true}}).status, 204);
    // Still one row: the second set_block changed the existing block and did not add another
    // beside it.
    ASSERT_EQ(myRows(blocker).size(), 1);
    EXPECT_FALSE(myRows(blocker).at(0).toObject()["blocks_messages"].toBool());
    EXPECT_TRUE(myRows(blocker).at(0).toObject()["blocks_calls"].toBool());
    // Refused with both flags false; the row keeps the calls-only scope from the previous call,
    // which the checks further down rely on.
    EXPECT_EQ(rpc(blocker, "set_block", {{"p_target", blocked.id}, {"p_blocks_messages", false}, {"p_blocks_calls", false}}).status / 100, 4)
        << "a block of nothing";
    // The id is read as the blocker and then handed to the others, so their attempts aim at the
    // exact row even though they cannot look it up.
    const QString rowId = myRows(blocker).at(0).toObject()["id"].toString();

    // The blocked account and a stranger: no reading, no changing, no forging, no ending.
    struct Case {
        const char* name;
        BackendResponse answer;
    };
    // All six attempts are sent while the list is built, before anything is checked. The state
    // checks after the loop therefore cover their combined effect.
    const std::vector<Case> refused{
        {"the blocked widens the scope", patch(blocked, "id=eq." + rowId, {{"blocks_messages", true}})},
        {"the blocked ends it", patch(blocked, "id=eq." + rowId, {{"unblocked_at", "2026-01-01T00:00:00Z"}})},
        {"a stranger ends it", patch(other, "id=eq." + rowId, {{"unblocked_at", "2026-01-01T00:00:00Z"}})},
        {"the blocker rewrites the flags past set_block", patch(blocker, "id=eq." + rowId, {{"blocks_calls", false}})},
        {"a stranger forges a block by the blocker",
         backend.send("POST", "/rest/v1/blocked_users",
                      json({{"blocker_id", blocker.id}, {"blocked_id", other.id}, {"blocks_messages", true}}),
                      {{"Prefer", "return=representation"}}, other.accessToken)},
        {"the blocked deletes it",
         backend.send("DELETE", "/rest/v1/blocked_users?id=eq." + rowId, {}, {{"Prefer", "return=representation"}},
                      blocked.accessToken)},
    };
    // A refusal may take two forms: a 4xx status, or a successful reply listing no rows because
    // none were within the caller's reach.
    for (const Case& c : refused) {
        EXPECT_TRUE(c.answer.status / 100 == 4 || c.answer.json.toArray().isEmpty()) << c.name << ": " << c.answer.body.toStdString();
    }
    EXPECT_EQ(myRows(blocked).size(), 0) << "the blocked sees no row";
    EXPECT_EQ(myRows(other).size(), 0);
    ASSERT_EQ(myRows(blocker).size(), 1);
    // Expected values come from the last successful set_block, messages false and calls true. The
    // attempts tried to flip each of them, so either change would show here.
    EXPECT_FALSE(myRows(blocker).at(0).toObject()["blocks_messages"].toBool()) << "the flags are as the blocker set them";
    EXPECT_TRUE(myRows(blocker).at(0).toObject()["blocks_calls"].toBool());
    EXPECT_TRUE(myRows(blocker).at(0).toObject()["unblocked_at"].isNull());
    // Counted under the service role, since a row forged in the blocker's name could be hidden
    // from other accounts. A forged one would make it two.
    EXPECT_EQ(serverRows("/rest/v1/blocked_users?blocker_id=eq." + blocker.id).size(), 1) << "nothing forged";

    // The blocker ends it once: the update answers the row, a second one none, and an
    // ended block cannot be opened again by hand.
    const QString active = "blocker_id=eq." + blocker.id + "&blocked_id=eq." + blocked.id + "&unblocked_at=is.null&select=id";
    const auto ended = patch(blocker, active, {{"unblocked_at", "2026-01-01T00:00:00Z"}});
    ASSERT_EQ(ended.json.toArray().size(), 1) << ended.body.toStdString();
    EXPECT_EQ(ended.json.toArray().at(0).toObject()["id"].toString(), rowId);
    EXPECT_EQ(patch(blocker, active, {{"unblocked_at", "2026-01-02T00:00:00Z"}}).json.toArray().size(), 0);
    // A default QJsonValue is JSON null, so this tries to clear the end time. It filters by id
    // alone, because the active filter would skip the ended row and prove nothing.
    const auto reopened = patch(blocker, "id=eq." + rowId, {{"unblocked_at", QJsonValue()}});
    EXPECT_TRUE(reopened.status / 100 == 4 || reopened.json.toArray().isEmpty()) << reopened.body.toStdString();
    EXPECT_FALSE(serverRows("/rest/v1/blocked_users?id=eq." + rowId).at(0).toObject()["unblocked_at"].isNull());
}

TEST_F(FriendshipRules, OnlyTheInviteeAnswersAnInvitationAndAFullGroupTakesNoOneMore) {
    const auto admin = backend.signUp("GiAdmin");
    const auto invitee = backend.signUp("GiInv");
    const auto other = backend.signUp("GiOther");
    const QString group = makeGroup(admin);
    serverMember(group, invitee, "pending");

    EXPECT_EQ(rpc(other, "accept_group_invite", {{"p_conversation_id", group}}).status / 100, 4);
    // The admin's row was written without an invite_status, and the server treats it as already
    // joined.
    EXPECT_EQ(rpc(admin, "accept_group_invite", {{"p_conversation_id", group}}).status / 100, 4)
        << "a member has nothing to accept";
    EXPECT_EQ(rpc(other, "decline_group_invite", {{"p_conversation_id", group}}).status / 100, 4);
    // Succeeds only while the row is still pending, so the refused calls above cannot have
    // consumed the invitation.
    ASSERT_EQ(rpc(invitee, "accept_group_invite", {{"p_conversation_id", group}}).status, 204);
    const auto row = serverRows("/rest/v1/participants?conversation_id=eq." + group + "&user_id=eq." + invitee.id);
    EXPECT_EQ(row.first()["invite_status"].toString(), "accepted");
    EXPECT_EQ(rpc(invitee, "decline_group_invite", {{"p_conversation_id", group}}).status / 100, 4)
        << "a joined member declines nothing";

    // A declined invitation is gone.
    const auto declining = backend.signUp("GiDecl");
    serverMember(group, declining, "pending");
    ASSERT_EQ(rpc(declining, "decline_group_invite", {{"p_conversation_id", group}}).status, 204);
    EXPECT_EQ(serverRows("/rest/v1/participants?conversation_id=eq." + group + "&user_id=eq." + declining.id).size(), 0);

    // At 50 active members a pending invitee cannot join.
    const auto late = backend.signUp("GiLate");
    // Invited before the group fills up, so the limit is met on accepting and not on being
    // invited.
    serverMember(group, late, "pending");
    // The admin and the accepted invitee make 2, and 48 more make 50. The declined row is gone and
    // the late one is only pending, so neither counts.
    for (int i = 0; i < 48; ++i) serverMember(group, backend.signUp("GiCap"), "accepted");  // 50 active
    const auto full = rpc(late, "accept_group_invite", {{"p_conversation_id", group}});
    EXPECT_EQ(full.status / 100, 4);
    EXPECT_EQ(full.json["message"].toString(), "Group cannot exceed 50 members");
    // The refusal leaves the invitation in place, neither accepted nor removed.
    EXPECT_EQ(serverRows("/rest/v1/participants?conversation_id=eq." + group + "&user_id=eq." + late.id)
                  .first()["invite_status"]
                  .toString(),
              "pending");
}

}  // namespace
