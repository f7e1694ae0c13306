// Calls against accounts that try what they must not: calling strangers or through a block,
// reading or ending someone else's call, forging signals into a call they are not part of,
// listening on another account's call inbox or posting to it.
#include "backend/devserver/jwt.h"
#include "core/clock.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/realtime_socket.h"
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
using test::RealtimeSocket;
using test::json;

namespace {

// Drives the call procedures, the call tables and the realtime inboxes over HTTP and sockets,
// checking each time both the answer and what is stored. The fixture signs up three accounts,
// befriends two of them and opens their direct conversation, and placed() then rings a call
// between those two for a test to work on. User actions carry that user's own access token, while
// serverRow and serverSets use a service_role token to read or rearrange rows past the limits
// under test. The helpers hand back statuses or row counts, so that a test can tell a refusal from
// a request that matched nothing.
QJsonObject privateBroadcast() {
    return QJsonObject{{"broadcast", QJsonObject{{"ack", false}, {"self", false}}},
                       {"postgres_changes", QJsonArray{}},
                       {"private", true}};
}

class CallRules : public ::testing::Test {
protected:
    // The accounts come first because the later steps need their ids and tokens. hostile starts
    // without a friend; a test that needs it as one calls befriend itself.
    void SetUp() override {
        caller = backend.signUp("CaA");
        callee = backend.signUp("CaB");
        hostile = backend.signUp("CaH");
        befriend(caller, callee);
        conversation = directConversation(caller, callee);
    }

    BackendResponse rpc(const BackendUser& user, const QString& name, const QJsonObject& args = {}) {
        return backend.send("POST", "/rest/v1/rpc/" + name, json(args), {}, user.accessToken);
    }
    // Makes the two friends, or leaves them so.
    void befriend(const BackendUser& a, const BackendUser& b) {
        // A failed ASSERT returns from this helper only, so the calling test or SetUp runs on
        // after it.
        const auto asked = rpc(a, "send_friend_request_with_intro", {{"p_target", b.id}});
        ASSERT_EQ(asked.status, 200) << asked.body.toStdString();
        // With "accepted" there is no open request for b to answer, and the second procedure is
        // skipped. The block test leans on this when it calls befriend after every case, whether
        // or not the friendship had ended.
        if (asked.json.toObject().value("status") == "accepted") return;
        ASSERT_EQ(rpc(b, "accept_friend_request", {{"p_other", a.id}}).status, 200);
    }
    // Checks with EXPECT because gtest's ASSERT macros need a function returning void. The two
    // users need not be friends, which lets a test give a stranger a conversation with the callee.
    QString directConversation(const BackendUser& a, const BackendUser& b) {
        const auto made = rpc(a, "get_or_create_direct_conversation", {{"user1_id", a.id}, {"user2_id", b.id}});
        EXPECT_EQ(made.status, 200) << made.body.toStdString();
        return made.json.toString();
    }
    // Hands back the whole response, since refused calls are examined for their status and their
    // reason; placed() is the variant for calls that must succeed.
    BackendResponse place(const BackendUser& from, const BackendUser& to, const QString& conversationId) {
        return rpc(from, "place_call",
                   {{"p_conversation_id", conversationId}, {"p_callee_id", to.id}, {"p_sdp_offer", "v=0\r\n"}});
    }
    QString placed() {
        const auto answer = place(caller, callee, conversation);
        EXPECT_EQ(answer.status, 200) << answer.body.toStdString();
        return answer.json.toString();
    }
    // Signs a token with the backend's own secret. JWT times are in seconds, so the clock's
    // milliseconds are divided by 1000: at 1700000000000 ms, iat is 1700000000 and exp 1700000600.
    // Every use signs a new one, so a slow test does not run past the ten minutes.
    QString serviceToken() {
        const qint64 now = core::clock().nowMs() / 1000;
        return QString::fromLatin1(
            devserver::signJwt({{"role", "service_role"}, {"iat", now}, {"exp", now + 600}}, backend.secret()));
    }
    // If the row is missing, first() of the empty array is undefined and the result is an empty
    // object. A column read from it equals no expected text, and isNull() on it is false, so the
    // checks fail rather than pass by accident.
    QJsonObject serverRow(const QString& callId) {
        return backend.send("GET", "/rest/v1/calls?id=eq." + callId, {}, {}, serviceToken()).json.toArray().first().toObject();
    }
    // Puts a call into a state that would otherwise need waiting, such as one that ended two
    // minutes ago. Any 2xx will do, as no representation of the row is asked for.
    void serverSets(const QString& callId, const QJsonObject& columns) {
        ASSERT_EQ(backend.send("PATCH", "/rest/v1/calls?id=eq." + callId, json(columns), {}, serviceToken()).status / 100, 2);
    }
    // The rows the update touched, as the user sees them.
    int update(const BackendUser& as, const QString& callId, const QJsonObject& columns) {
        const auto answer = backend.send("PATCH", "/rest/v1/calls?id=eq." + callId, json(columns),
                                         {{"Prefer", "return=representation"}}, as.accessToken);
        // Keeps two outcomes apart: -1 is a request the backend refused, 0 is one it took but
        // which matched no row for this user. An outsider ending the call gets 0, a party writing
        // a protected column gets -1.
        if (answer.status / 100 != 2) return -1;
        return int(answer.json.toArray().size());
    }
    // A refused request also counts as 0, because an error object read as an array is empty. A
    // zero therefore means that the user got no rows, not that the request succeeded.
    int readable(const BackendUser& as, const QString& pathAndQuery) {
        return int(backend.send("GET", pathAndQuery, {}, {}, as.accessToken).json.toArray().size());
    }
    // The sender named in the row is a parameter apart from the account that sends the request, so
    // that a test can sign a signal with somebody else's id.
    int signalRow(const BackendUser& as, const QString& from, const QString& to, const QString& callId) {
        const QJsonObject row{{"call_id", callId}, {"from_user_id", from}, {"to_user_id", to}, {"signal_type", "call:hangup"},
                              {"payload", QJsonObject{{"signalType", "call:hangup"}, {"callId", callId}}}};
        return backend.send("POST", "/rest/v1/call_signals", json(row), {}, as.accessToken).status;
    }
    // Posts over HTTP to the topic of the inbox owner, without joining the channel. The call id
    // travels only in the payload, and the same sender gets 202 or 403 depending on the call it
    // names.
    int post(const BackendUser& as, const QString& inboxOwner, const QString& callId) {
        const QJsonObject message{{"topic", "call:" + inboxOwner}, {"event", "signal"}, {"private", true},
                                  {"payload", QJsonObject{{"signalType", "call:hangup"}, {"callId", callId}}}};
        return backend.send("POST", "/realtime/v1/api/broadcast", json({{"messages", QJsonArray{message}}}), {},
                            as.accessToken)
            .status;
    }

    BackendClient backend;
    BackendUser caller, callee, hostile;
    QString conversation;
};

TEST_F(CallRules, OnlyAFriendCallsInTheirDirectConversationAndACallBlockStopsIt) {
    const QString id = placed();
    // QUuid::fromString gives the null UUID for text it cannot parse, so this checks that the
    // procedure answered with a real call id.
    EXPECT_FALSE(QUuid::fromString(id).isNull());
    const QJsonObject row = serverRow(id);
    EXPECT_EQ(row["status"], "ringing");
    EXPECT_EQ(row["caller_id"], caller.id);
    EXPECT_EQ(row["callee_id"], callee.id);
    EXPECT_EQ(row["caller_sdp_offer"], "v=0\r\n");

    // A stranger gets "not_friends", also in a conversation of the two, and a friend cannot
    // place a call in a conversation that is not theirs.
    const auto stranger = place(hostile, callee, directConversation(hostile, callee));
    EXPECT_EQ(stranger.status / 100, 4);
    EXPECT_TRUE(stranger.body.contains("not_friends")) << stranger.body.toStdString();
    // Here hostile is neither a friend of the callee nor a member of the conversation.
    EXPECT_EQ(place(hostile, callee, conversation).status / 100, 4);
    // With the friendship in place, the refusal that follows can only rest on the conversation,
    // which belongs to caller and callee.
    befriend(hostile, caller);
    EXPECT_EQ(place(hostile, caller, conversation).status / 100, 4);
    EXPECT_EQ(place(caller, caller, conversation).status / 100, 4);

    struct Case {
        const char* name;
        const BackendUser* blocker;
        bool messages;
        bool calls;
        bool refused;
    };
    // The calls flag alone decides, whichever side set it: the first two rows refuse with calls
    // blocked by either party, the third with both flags set, and the last goes through although
    // messages are blocked. In every case it is the caller who rings.
    const Case cases[] = {
        {"the callee blocks calls", &callee, false, true, true},
        {"the caller blocks calls", &caller, false, true, true},
        {"the callee blocks everything", &callee, true, true, true},
        {"a block of messages only", &callee, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares addresses, not accounts, which works because the table points at the fixture's
        // own members.
        const BackendUser& other = c.blocker == &callee ? caller : callee;
        ASSERT_EQ(rpc(*c.blocker, "set_block",
                      {{"p_target", other.id}, {"p_blocks_messages", c.messages}, {"p_blocks_calls", c.calls}})
                      .status / 100,
                  2);
        const auto answer = place(caller, callee, conversation);
        if (c.refused) {
            EXPECT_EQ(answer.status / 100, 4);
            EXPECT_TRUE(answer.body.contains("blocked")) << answer.body.toStdString();
        } else {
            EXPECT_EQ(answer.status, 200) << answer.body.toStdString();
        }
        // Lifts the block before the next case. The filter on unblocked_at picks the block still
        // in force. Were the callee's call block left standing, the last case, which expects 200,
        // would be refused because of an earlier one.
        ASSERT_EQ(backend.send("PATCH", "/rest/v1/blocked_users?blocker_id=eq." + c.blocker->id + "&unblocked_at=is.null",
                               json({{"unblocked_at", "2026-01-01T00:00:00Z"}}), {}, c.blocker->accessToken)
                      .status / 100,
                  2);
        befriend(caller, callee);  // a block of messages ends the friendship
    }
}

TEST_F(CallRules, OnlyTheTwoPartiesSeeAndChangeTheCallAndAnEndedCallStaysEnded) {
    const QString id = placed();
    EXPECT_EQ(readable(caller, "/rest/v1/calls?id=eq." + id), 1);
    EXPECT_EQ(readable(callee, "/rest/v1/calls?callee_id=eq." + callee.id), 1);
    EXPECT_EQ(readable(hostile, "/rest/v1/calls?id=eq." + id), 0);
    // Without a filter the list is still empty, as hostile has no call of its own in this test.
    EXPECT_EQ(readable(hostile, "/rest/v1/calls"), 0);

    // The update is taken but matches nothing, since the row is hidden from hostile; hence 0 and
    // not -1. The server's view afterwards confirms that the call is still ringing.
    EXPECT_EQ(update(hostile, id, {{"status", "ended"}, {"end_reason", "caller_hangup"}}), 0);
    EXPECT_EQ(serverRow(id)["status"], "ringing");
    // Columns outside the status writes stay the server's.
    EXPECT_EQ(update(callee, id, {{"caller_id", hostile.id}}), -1);
    EXPECT_EQ(update(callee, id, {{"caller_sdp_offer", "forged"}}), -1);
    EXPECT_EQ(update(caller, id, {{"callee_recorded_at", "2026-01-01T00:00:00Z"}}), -1);

    // Walks the call forward from ringing through connecting and connected to ended, with a
    // forbidden step tried on the way: back to ringing once answered, and back to connected once
    // ended.
    EXPECT_EQ(update(callee, id, {{"status", "connecting"}, {"answered_at", "2026-01-01T00:00:00Z"}}), 1);
    EXPECT_EQ(update(callee, id, {{"status", "ringing"}}), -1);
    EXPECT_EQ(update(caller, id, {{"status", "connected"}, {"connected_at", "2026-01-01T00:00:01Z"}}), 1);
    EXPECT_EQ(update(caller, id, {{"status", "ended"}, {"end_reason", "caller_hangup"}, {"ended_at", "2026-01-01T00:01:06Z"}}), 1);
    EXPECT_EQ(update(callee, id, {{"status", "connected"}}), -1);
    // Ending the call closes its status but not the recording stamps, which each party sets in the
    // column of its own side. The caller's attempt at the callee's column was refused above.
    EXPECT_EQ(update(callee, id, {{"callee_recorded_at", "2026-01-01T00:01:07Z"}}), 1);
    EXPECT_EQ(update(caller, id, {{"caller_recorded_at", "2026-01-01T00:01:07Z"}}), 1);
    const QJsonObject row = serverRow(id);
    EXPECT_EQ(row["status"], "ended");
    EXPECT_EQ(row["end_reason"], "caller_hangup");
}

TEST_F(CallRules, SignalRowsGoOnlyBetweenThePartiesOfALiveCall) {
    const QString id = placed();
    EXPECT_EQ(signalRow(caller, caller.id, callee.id, id), 201);
    EXPECT_EQ(signalRow(callee, callee.id, caller.id, id), 201);
    // The hostile account neither signals into the call, nor in a party's name, nor draws
    // a party into a signal to itself.
    EXPECT_EQ(signalRow(hostile, hostile.id, callee.id, id) / 100, 4);
    EXPECT_EQ(signalRow(hostile, caller.id, callee.id, id) / 100, 4);
    EXPECT_EQ(signalRow(caller, caller.id, hostile.id, id) / 100, 4);
    // Both accounts are the right ones here, but the random id names no call, so being the parties
    // of some other call is not enough.
    EXPECT_EQ(signalRow(caller, caller.id, callee.id, QUuid::createUuid().toString(QUuid::WithoutBraces)) / 100, 4);

    // Two rows are stored by now, one in each direction, yet each party counts one, which fits an
    // account reading only the signals addressed to it.
    EXPECT_EQ(readable(callee, "/rest/v1/call_signals?call_id=eq." + id), 1);
    EXPECT_EQ(readable(caller, "/rest/v1/call_signals?call_id=eq." + id), 1);
    EXPECT_EQ(readable(hostile, "/rest/v1/call_signals?call_id=eq." + id), 0);

    // The last signals of an ended call still pass for a moment; an old call takes none,
    // nor does a ringing call past its expiry.
    serverSets(id, {{"status", "cancelled"}, {"ended_at", QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}});
    // The call ended just now, so the signal passes; two minutes after the end, the same row is
    // refused.
    EXPECT_EQ(signalRow(caller, caller.id, callee.id, id), 201);
    serverSets(id, {{"ended_at", QDateTime::currentDateTimeUtc().addSecs(-120).toString(Qt::ISODate)}});
    EXPECT_EQ(signalRow(caller, caller.id, callee.id, id) / 100, 4);
    // A second call is needed because the first is already cancelled. This one stays ringing, and
    // only its expiry is moved one second into the past.
    const QString expired = placed();
    serverSets(expired, {{"expires_at", QDateTime::currentDateTimeUtc().addSecs(-1).toString(Qt::ISODate)}});
    EXPECT_EQ(signalRow(caller, caller.id, callee.id, expired) / 100, 4);
}

// One party cannot bury the other's inbox: a call holds at most 500 signals of each sender,
// a request past that is refused as a whole, and the other side's poll of its inbox (as the
// client asks it, in batches) finds its way through them within a few batches.
TEST_F(CallRules, APartyLeavesABoundedNumberOfSignalsInACall) {
    const QString id = placed();
    // Builds one JSON array, so that n signals travel in a single request and are taken or refused
    // together.
    const auto rows = [&](const BackendUser& from, const BackendUser& to, int n) {
        QJsonArray out;
        for (int i = 0; i < n; ++i) {
            out.append(QJsonObject{{"call_id", id}, {"from_user_id", from.id}, {"to_user_id", to.id},
                                   {"signal_type", "call:ice"}, {"payload", QJsonObject{{"callId", id}, {"n", i}}}});
        }
        return json(out);
    };
    const auto insert = [&](const BackendUser& from, const BackendUser& to, int n) {
        return backend.send("POST", "/rest/v1/call_signals", rows(from, to, n), {}, from.accessToken);
    };
    const QString inbox = "/rest/v1/call_signals?select=id&call_id=eq." + id;
    // Twenty times the cap in one request. The failure messages print only the first 300 bytes of
    // the body.
    const auto flood = insert(caller, callee, 10000);
    EXPECT_EQ(flood.status, 400) << flood.body.left(300).toStdString();
    EXPECT_TRUE(flood.body.contains("at most 500 signals per call and sender")) << flood.body.left(300).toStdString();
    EXPECT_EQ(readable(callee, inbox), 0) << "nothing of a refused request stays";

    // Counts up to the limit: 499 are stored, 2 more would make 501 and are refused whole, 1 more
    // makes exactly 500, and the next one is refused again.
    EXPECT_EQ(insert(caller, callee, 499).status, 201);
    EXPECT_EQ(insert(caller, callee, 2).status, 400) << "the cap counts what the call already holds";
    EXPECT_EQ(insert(caller, callee, 1).status, 201);
    EXPECT_EQ(insert(caller, callee, 1).status, 400);
    // The other party's own signals have a cap of their own.
    EXPECT_EQ(signalRow(callee, callee.id, caller.id, id), 201);

    // The callee's poll, 100 rows a batch after its cursor, is through the call's rows in 5.
    qint64 cursor = 0;
    int batches = 0;
    for (;; ++batches) {
        // Pages by id rather than by offset. Ascending order matters, because the last row of a
        // page must hold its largest id for the next request to start right after it.
        const auto page = backend.send("GET", "/rest/v1/call_signals?select=id&to_user_id=eq." + callee.id +
                                                  "&id=gt." + QString::number(cursor) + "&order=id.asc&limit=100",
                                       {}, {}, callee.accessToken);
        const QJsonArray list = page.json.toArray();
        // The 500 rows fill the pages counted 0 to 4; the sixth request finds nothing and leaves
        // the loop with batches at 5.
        if (list.isEmpty()) break;
        cursor = list.last().toObject().value("id").toInteger();
        // Ends the test if the cursor stops advancing, which would otherwise fetch the same page
        // forever.
        ASSERT_LE(batches, 5);
    }
    EXPECT_EQ(batches, 5);
}

TEST_F(CallRules, OnlyTheOwnerListensOnItsCallInboxAndOnlyThePeerOfALiveCallPostsThere) {
    const QString id = placed();
    // own and otherDevice both stand for the callee, joining with the same token; spy tries the
    // callee's inbox with the tokens of others.
    RealtimeSocket own(backend), otherDevice(backend), spy(backend);
    for (auto* s : {&own, &otherDevice, &spy}) ASSERT_TRUE(s->open());
    ASSERT_EQ(own.join("call:" + callee.id, privateBroadcast(), callee.accessToken).value("status"), "ok");
    ASSERT_EQ(otherDevice.join("call:" + callee.id, privateBroadcast(), callee.accessToken).value("status"), "ok");
    EXPECT_EQ(spy.join("call:" + callee.id, privateBroadcast(), hostile.accessToken).value("status"), "error");
    // Even the caller, who may post to this inbox during the call, may not listen on it.
    EXPECT_EQ(spy.join("call:" + callee.id, privateBroadcast(), caller.accessToken).value("status"), "error");

    EXPECT_EQ(post(hostile, callee.id, id), 403);
    EXPECT_EQ(post(hostile, callee.id, ""), 403);
    EXPECT_EQ(post(caller, callee.id, QUuid::createUuid().toString(QUuid::WithoutBraces)), 403);
    EXPECT_EQ(post(caller, callee.id, id), 202);
    // The own devices tell each other on the inbox, over the socket too.
    EXPECT_EQ(post(callee, callee.id, id), 202);
    // A raw frame names its topic with the "realtime:" prefix, whereas join and the HTTP broadcast
    // take the bare "call:" form.
    own.send("realtime:call:" + callee.id, "broadcast",
             QJsonObject{{"type", "broadcast"}, {"event", "signal"},
                         {"payload", QJsonObject{{"signalType", "call:handled"}, {"callId", id}}}});

    // Makes a predicate for waitFor. The signal type sits two payloads deep, the frame's and then
    // the message's, and it is captured by value so that the returned lambda does not refer to a
    // parameter that is gone.
    auto typed = [](const QString& type) {
        return [type](const QJsonObject& m) {
            return m.value("event") == "broadcast" &&
                   m.value("payload").toObject().value("payload").toObject().value("signalType") == type;
        };
    };
    EXPECT_TRUE(otherDevice.waitFor(typed("call:handled")));
    // Two accepted posts and one socket message reach the other device. The sending socket counts
    // only the two posts, because its channel was joined with "self" false. The refused posts
    // appear in neither count.
    EXPECT_EQ(otherDevice.events("broadcast").size(), 3);
    EXPECT_EQ(own.events("broadcast").size(), 2);

    serverSets(id, {{"status", "ended"}, {"ended_at", QDateTime::currentDateTimeUtc().addSecs(-120).toString(Qt::ISODate)}});
    EXPECT_EQ(post(caller, callee.id, id), 403);
}

// A friend of both is still no party of their call: with a live call of its own to the
// callee it can neither see, end, stamp nor signal about theirs, nor listen to either inbox,
// and once the callee blocks its calls it cannot ring the callee at all.
TEST_F(CallRules, AFriendOfBothIsNoPartyOfTheirLiveCall) {
    befriend(hostile, caller);
    befriend(hostile, callee);
    const QString id = placed();
    ASSERT_EQ(update(callee, id, {{"status", "connecting"}, {"answered_at", "2026-01-01T00:00:00Z"}}), 1);
    ASSERT_EQ(update(caller, id, {{"status", "connected"}, {"connected_at", "2026-01-01T00:00:01Z"}}), 1);
    // Stores one real signal, so that hostile's empty result below means hidden rows and not an
    // empty table. The callee's count near the end expects this same row.
    EXPECT_EQ(signalRow(caller, caller.id, callee.id, id), 201);
    // Placed while the callee is already connected in another call, and still accepted.
    const auto own = place(hostile, callee, directConversation(hostile, callee));
    ASSERT_EQ(own.status, 200) << own.body.toStdString();
    const QString ownId = own.json.toString();

    EXPECT_EQ(readable(hostile, "/rest/v1/calls?id=eq." + id), 0);
    EXPECT_EQ(readable(hostile, "/rest/v1/call_signals?call_id=eq." + id), 0);
    const QJsonObject writes[] = {{{"status", "ended"}, {"end_reason", "callee_hangup"}},
                                  {{"status", "connecting"}},
                                  {{"caller_recorded_at", "2026-01-01T00:01:00Z"}},
                                  {{"callee_recorded_at", "2026-01-01T00:01:00Z"}}};
    // Takes either form of refusal, -1 for a rejected request or 0 for one that touched no row.
    for (const auto& w : writes) EXPECT_LE(update(hostile, id, w), 0) << json(w).toStdString();
    for (const BackendUser* party : {&caller, &callee}) {
        SCOPED_TRACE(party == &caller ? "to the caller" : "to the callee");
        EXPECT_EQ(signalRow(hostile, hostile.id, party->id, id) / 100, 4);
        EXPECT_EQ(post(hostile, party->id, id), 403);
        RealtimeSocket spy(backend);
        ASSERT_TRUE(spy.open());
        EXPECT_EQ(spy.join("call:" + party->id, privateBroadcast(), hostile.accessToken).value("status"), "error");
    }
    EXPECT_EQ(signalRow(hostile, caller.id, callee.id, id) / 100, 4);
    // Its own call lets it signal the callee about that call only.
    EXPECT_EQ(post(hostile, callee.id, ownId), 202);
    EXPECT_EQ(signalRow(hostile, hostile.id, callee.id, ownId), 201);
    // The signal about hostile's own call is stored too, but under the other call id, so the count
    // for this call is still one.
    EXPECT_EQ(readable(callee, "/rest/v1/call_signals?call_id=eq." + id), 1);
    const QJsonObject row = serverRow(id);
    EXPECT_EQ(row["status"], "connected");
    EXPECT_TRUE(row["caller_recorded_at"].isNull());
    EXPECT_TRUE(row["callee_recorded_at"].isNull());

    ASSERT_EQ(rpc(callee, "set_block", {{"p_target", hostile.id}, {"p_blocks_messages", false}, {"p_blocks_calls", true}})
                      .status / 100,
              2);
    // The same conversation took hostile's call a moment ago, so only the new block can explain
    // the refusal.
    const auto blocked = place(hostile, callee, directConversation(hostile, callee));
    EXPECT_EQ(blocked.status / 100, 4);
    EXPECT_TRUE(blocked.body.contains("blocked")) << blocked.body.toStdString();
}

TEST_F(CallRules, TurnCredentialsServeTheRelayOfTheSettingsToSignedInAccountsOnly) {
    // Sent without an access token, unlike the rpc helper's requests.
    const auto anon = backend.send("POST", "/rest/v1/rpc/turn_credentials", "{}");
    EXPECT_EQ(anon.status / 100, 4);
    EXPECT_EQ(readable(hostile, "/rest/v1/call_relay_settings"), 0);
    const QJsonObject relay{{"id", true}, {"stun_host", "stun.relay.test"}, {"turn_host", "turn.relay.test"},
                            {"turn_username", "0123456789abcdef01234567"}, {"turn_credential", "Abc123def456GHij"}};
    // The merge-duplicates preference turns the insert into an upsert, so a settings row that
    // already exists is overwritten instead of causing a conflict.
    ASSERT_EQ(backend.send("POST", "/rest/v1/call_relay_settings", json(relay),
                           {{"Prefer", "resolution=merge-duplicates"}}, serviceToken())
                      .status / 100,
              2);
    const auto served = rpc(hostile, "turn_credentials");
    ASSERT_EQ(served.status, 200) << served.body.toStdString();
    const QJsonArray list = served.json.toArray();
    // Fatal on purpose, since the checks below index the list up to 4.
    ASSERT_EQ(list.size(), 5);
    // Comparing the whole object also shows that the STUN entry carries no username or credential.
    EXPECT_EQ(list[0].toObject(), (QJsonObject{{"urls", "stun:stun.relay.test:80"}}));
    const QStringList turnUrls{"turn:turn.relay.test:80", "turn:turn.relay.test:80?transport=tcp",
                               "turn:turn.relay.test:443", "turns:turn.relay.test:443?transport=tcp"};
    // Entry 0 is the STUN server, so entry i is matched with turnUrls[i - 1], and the order of the
    // relay's addresses is part of the check.
    for (int i = 1; i < 5; ++i) {
        const QJsonObject entry = list[i].toObject();
        EXPECT_EQ(entry["urls"], turnUrls[i - 1]);
        EXPECT_EQ(entry["username"], "0123456789abcdef01234567");
        EXPECT_EQ(entry["credential"], "Abc123def456GHij");
    }
}

}  // namespace
