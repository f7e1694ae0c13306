/*
 * Drives the realtime websocket and the HTTP broadcast endpoint from the client's side and checks
 * who receives which message. Row changes are caused through REST calls on one feed table and
 * awaited on sockets that joined beforehand; broadcasts are sent over a socket or by HTTP. The
 * tests rely on a socket keeping what it has received, so that one message can be matched again by
 * waitFor or counted by events. That a message did not come is shown by a later one that must
 * arrive, or by a wait with a limit of 300.
 */
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/realtime_socket.h"

#include "backend/devserver/jwt.h"
#include "tests/support/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velm;
using test::BackendClient;
using test::BackendUser;
using test::RealtimeSocket;
using test::json;

namespace {

// Both the change bindings and the REST paths are built from this name, so the table written to is
// the one subscribed to.
const QString kFeed = "devserver_test_feed";

// With the defaults the binding covers inserts, updates and deletes of the whole table.
QJsonObject changesConfig(const QString& event = "*", const QString& filter = {}) {
    QJsonObject change{{"event", event}, {"schema", "public"}, {"table", kFeed}};
    // An absent filter is left out of the binding altogether instead of being sent as an empty
    // string.
    if (!filter.isEmpty()) change.insert("filter", filter);
    return QJsonObject{{"broadcast", QJsonObject{{"ack", false}, {"self", false}}},
                       {"presence", QJsonObject{{"key", ""}, {"enabled", false}}},
                       {"postgres_changes", QJsonArray{change}},
                       {"private", false}};
}

// The three flags are easy to swap at a call: (false, true, false) asks for an acknowledgement,
// without echo, on a public topic. The empty change list keeps row changes out of the channel.
QJsonObject broadcastConfig(bool self, bool ack, bool isPrivate) {
    return QJsonObject{{"broadcast", QJsonObject{{"ack", ack}, {"self", self}}},
                       {"postgres_changes", QJsonArray{}},
                       {"private", isPrivate}};
}

// A DELETE is looked up in old_record, the other types in record. A missing id reads as 0, so the
// id passed in has to be that of a real row for a match to mean anything.
bool isChange(const QJsonObject& m, const QString& type, qint64 id) {
    if (m.value("event") != "postgres_changes") return false;
    const QJsonObject data = test::changeData(m);
    const QJsonObject row = type == "DELETE" ? data.value("old_record").toObject() : data.value("record").toObject();
    return data.value("type") == type && row.value("id").toInteger() == id;
}

// GoogleTest builds a new fixture for each test, so the client and the three accounts are set up
// again each time. Rows and topics are tied to these accounts through their ids, which is what the
// access checks work on.
class BackendRealtime : public ::testing::Test {
protected:
    void SetUp() override {
        owner = backend.signUp("Rt");
        friendUser = backend.signUp("RtFriend");
        stranger = backend.signUp("RtStranger");
    }

    // A socket joined to the feed table's changes as that user; fails the test otherwise.
    std::unique_ptr<RealtimeSocket> subscriber(const BackendUser& user, const QString& channel,
                                               const QJsonObject& config = changesConfig()) {
        // The ASSERT macros need a function returning void, so the checks here use EXPECT: after a
        // failure the test goes on with the socket it gets.
        auto socket = std::make_unique<RealtimeSocket>(backend);
        EXPECT_TRUE(socket->open());
        const QJsonObject reply = socket->join(channel, config, user.accessToken);
        EXPECT_EQ(reply.value("status"), "ok") << json(reply).toStdString();
        // An "ok" join reply does not yet mean that changes will come, since a table that cannot
        // be served also gets one. The system message settles it, and waiting for it here lets
        // callers write rows as soon as this returns.
        const auto system = socket->waitFor([](const QJsonObject& m) { return m.value("event") == "system"; });
        EXPECT_TRUE(system && system->value("payload").toObject().value("status") == "ok");
        return socket;
    }

    // The select and the Prefer header make the reply an array holding the new row's id. If the
    // insert fails, the failure is recorded and the id comes back as 0.
    qint64 insert(const BackendUser& as, const QJsonObject& row) {
        auto r = backend.send("POST", "/rest/v1/" + kFeed + "?select=id", json(QJsonArray{row}),
                              {{"Prefer", "return=representation"}}, as.accessToken);
        EXPECT_EQ(r.status, 201) << r.body.toStdString();
        return r.json.toArray().at(0).toObject().value("id").toInteger();
    }
    // No representation is requested, so success is a bare 204. Whether the row really changed is
    // left to the sockets to show.
    void patch(const BackendUser& as, qint64 id, const QJsonObject& values) {
        auto r = backend.send("PATCH", "/rest/v1/" + kFeed + "?id=eq." + QString::number(id), json(values), {}, as.accessToken);
        EXPECT_EQ(r.status, 204) << r.body.toStdString();
    }
    void remove(const BackendUser& as, qint64 id) {
        auto r = backend.send("DELETE", "/rest/v1/" + kFeed + "?id=eq." + QString::number(id), {}, {}, as.accessToken);
        EXPECT_EQ(r.status, 204) << r.body.toStdString();
    }

    BackendClient backend;
    // In the feed tests owner writes the rows, friendUser sees one only when shared_with names
    // him, and stranger is given access to none of them.
    BackendUser owner, friendUser, stranger;
};

}  // namespace

TEST_F(BackendRealtime, ChangesReachOnlySubscribersThatMayReadTheRow) {
    // All three join before the first write, so a change missing from a socket cannot be put down
    // to a late subscription.
    auto ownerSocket = subscriber(owner, "feed-owner");
    auto friendSocket = subscriber(friendUser, "feed-friend");
    auto strangerSocket = subscriber(stranger, "feed-stranger");

    const qint64 shared = insert(owner, {{"body", "shared"}, {"shared_with", friendUser.id}});
    // Without shared_with this row is the owner's alone; the friend's socket is checked against
    // its id below.
    const qint64 own = insert(owner, {{"body", "own"}});
    patch(owner, shared, {{"body", "shared, edited"}});
    patch(owner, own, {{"body", "own, edited"}});
    remove(owner, shared);
    remove(owner, own);
    // Changes reach each socket in order: once the stranger sees its own row, anything
    // it should not have seen would already be there.
    const qint64 sentinel = insert(stranger, {{"body", "stranger's"}});

    for (const QString type : {"INSERT", "UPDATE", "DELETE"}) {
        SCOPED_TRACE(type.toStdString());
        for (qint64 id : {shared, own}) EXPECT_TRUE(ownerSocket->waitFor([&](auto& m) { return isChange(m, type, id); }));
        EXPECT_TRUE(friendSocket->waitFor([&](auto& m) { return isChange(m, type, shared); }));
    }
    ASSERT_TRUE(strangerSocket->waitFor([&](auto& m) { return isChange(m, "INSERT", sentinel); }));
    // Visibility is checked in the other direction too: the owner must not get the stranger's row.
    // As no later message marks the end here, the wait is bounded instead.
    ASSERT_TRUE(ownerSocket->waitFor([&](auto& m) { return isChange(m, "INSERT", sentinel); }, 300) == std::nullopt);

    // The sentinel is the one event allowed. Any of the two inserts, two updates or two deletes
    // before it would raise the count.
    EXPECT_EQ(strangerSocket->events("postgres_changes").size(), 1);
    // Both records are examined because a delete carries its id in old_record and has no record.
    // The absent side reads as 0, which does not equal the id of the private row.
    for (const auto& m : friendSocket->events("postgres_changes")) {
        EXPECT_NE(test::changeData(m).value("record").toObject().value("id").toInteger(), own);
        EXPECT_NE(test::changeData(m).value("old_record").toObject().value("id").toInteger(), own);
    }
    // The delete names the old row by its key, as the hosted backend does.
    const auto deleted = friendSocket->waitFor([&](auto& m) { return isChange(m, "DELETE", shared); });
    ASSERT_TRUE(deleted);
    // Comparing the whole object shows that no other column, such as the body, comes along with
    // the id.
    EXPECT_EQ(test::changeData(*deleted).value("old_record").toObject(), (QJsonObject{{"id", shared}}));
    EXPECT_FALSE(test::changeData(*deleted).contains("record"));
    // The message names the bindings it answers, as the join reply numbered them.
    EXPECT_FALSE(deleted->value("payload").toObject().value("ids").toArray().isEmpty());
}

TEST_F(BackendRealtime, RowsLargerThanANotificationArriveWhole) {
    auto socket = subscriber(owner, "feed-large");
    QString body;
    // Appends "0,", "1,", "2," and so on up to at least 40000 characters, far more than the just
    // under 8000 bytes a PostgreSQL NOTIFY payload holds by default. The running numbers make a
    // lost or swapped piece show up in the comparison.
    for (int i = 0; body.size() < 40000; ++i) body += QString::number(i) + ",";
    const qint64 id = insert(owner, {{"body", body}});
    // Only the topic is sent, yet the UPDATE must still carry the large body it did not touch.
    patch(owner, id, {{"topic", "still large"}});
    for (const QString type : {"INSERT", "UPDATE"}) {
        const auto m = socket->waitFor([&](auto& x) { return isChange(x, type, id); });
        ASSERT_TRUE(m) << type.toStdString();
        EXPECT_EQ(test::changeData(*m).value("record").toObject().value("body").toString(), body);
    }
}

TEST_F(BackendRealtime, FiltersAndEventsNarrowWhatIsSent) {
    // Of the four writes that follow, the first fails the filter and the third is the wrong event,
    // so two inserts remain.
    auto socket = subscriber(owner, "feed-filtered", changesConfig("INSERT", "topic=eq.wanted"));
    insert(owner, {{"topic", "other"}});
    const qint64 wanted = insert(owner, {{"topic", "wanted"}});
    patch(owner, wanted, {{"body", "an update is not an insert"}});
    const qint64 last = insert(owner, {{"topic", "wanted"}});
    // The last insert passes the filter and comes after the writes to be dropped, so once it is
    // here the count below is final.
    ASSERT_TRUE(socket->waitFor([&](auto& m) { return isChange(m, "INSERT", last); }));
    const auto changes = socket->events("postgres_changes");
    // Must stop the test on a mismatch, because the next line indexes into the list.
    ASSERT_EQ(changes.size(), 2);
    EXPECT_TRUE(isChange(changes[0], "INSERT", wanted));
}

TEST_F(BackendRealtime, JoinRefusesWhatItCannotServe) {
    RealtimeSocket socket(backend);
    ASSERT_TRUE(socket.open());
    struct Case {
        const char* name;
        QString topic;
        QJsonObject config;
        QString token;
    };
    QJsonObject unpublished = changesConfig();
    unpublished["postgres_changes"] = QJsonArray{QJsonObject{{"event", "*"}, {"schema", "public"}, {"table", "devserver_test_items"}}};
    // Names the real owner but is signed with a different secret, so the claims alone must not
    // open a channel.
    const QString forged = QString::fromUtf8(devserver::signJwt(QJsonObject{{"role", "authenticated"}, {"sub", owner.id}},
                                                                "another-secret-of-at-least-32-characters"));
    const QList<Case> refused{
        {"forged token", "realtime:a", changesConfig(), forged},
        {"no prefix", "a", changesConfig(), owner.accessToken},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Uses send because join puts "realtime:" before the channel name, which would hide the
        // case without a prefix.
        const QString ref = socket.send(c.topic, "phx_join", QJsonObject{{"config", c.config}, {"access_token", c.token}});
        const auto reply = socket.waitForReply(ref);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->value("payload").toObject().value("status"), "error");
    }
    // A table outside the publication: the join holds, and a system message says why no
    // change will come.
    const QJsonObject reply = socket.join("unpublished", unpublished, owner.accessToken);
    EXPECT_EQ(reply.value("status"), "ok");
    // The predicate does not look at the topic, so it would also match a system message from an
    // earlier join on this socket.
    const auto system = socket.waitFor([](auto& m) { return m.value("event") == "system"; });
    ASSERT_TRUE(system);
    EXPECT_EQ(system->value("payload").toObject().value("status"), "error");
    EXPECT_TRUE(system->value("payload").toObject().value("message").toString().contains("devserver_test_items"));
}

TEST_F(BackendRealtime, BroadcastReachesOtherSessionsAndTheSenderOnlyWithSelf) {
    const QString topic = "room-" + owner.id;
    RealtimeSocket quiet(backend), echoing(backend), listener(backend);
    for (auto* s : {&quiet, &echoing, &listener}) ASSERT_TRUE(s->open());
    // Each socket has its own mix: quiet wants acknowledgements but no echo, echoing wants its own
    // messages back, listener neither. All have joined before the first message goes out.
    ASSERT_EQ(quiet.join(topic, broadcastConfig(false, true, false), owner.accessToken).value("status"), "ok");
    ASSERT_EQ(echoing.join(topic, broadcastConfig(true, false, false), owner.accessToken).value("status"), "ok");
    ASSERT_EQ(listener.join(topic, broadcastConfig(false, false, false), friendUser.accessToken).value("status"), "ok");

    const QJsonObject message{{"type", "broadcast"}, {"event", "signal"}, {"payload", QJsonObject{{"n", 1}}}};
    const QString ackRef = quiet.send("realtime:" + topic, "broadcast", message);
    const auto ack = quiet.waitForReply(ackRef);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->value("payload").toObject().value("status"), "ok");
    echoing.send("realtime:" + topic, "broadcast", QJsonObject{{"type", "broadcast"}, {"event", "signal"}, {"payload", QJsonObject{{"n", 2}}}});

    // The broadcast is itself the payload of the socket message, so n sits two payloads deep. It
    // is captured by value because the inner lambda outlives this call.
    auto hasN = [](int n) {
        return [n](const QJsonObject& m) {
            return m.value("event") == "broadcast" && m.value("payload").toObject().value("payload").toObject().value("n") == n;
        };
    };
    EXPECT_TRUE(listener.waitFor(hasN(1)));
    EXPECT_TRUE(listener.waitFor(hasN(2)));
    EXPECT_TRUE(echoing.waitFor(hasN(1)));
    EXPECT_TRUE(echoing.waitFor(hasN(2)));  // self on
    EXPECT_TRUE(quiet.waitFor(hasN(2)));
    EXPECT_FALSE(quiet.waitFor(hasN(1), 300));  // self off
    const auto received = listener.waitFor(hasN(1));
    EXPECT_EQ(received->value("payload").toObject().value("event"), "signal");
    EXPECT_EQ(received->value("topic"), "realtime:" + topic);
}

TEST_F(BackendRealtime, PrivateTopicsFollowTheirPolicies) {
    const QString topic = "provision:" + owner.id;
    // Sends one broadcast over HTTP and returns the status alone; from marks the sender so that
    // receivers can tell the messages apart.
    auto post = [&](const BackendUser& as, bool isPrivate, const QString& from) {
        const QJsonObject body{{"messages", QJsonArray{QJsonObject{{"topic", topic}, {"event", "offer"}, {"private", isPrivate},
                                                                   {"payload", QJsonObject{{"from", from}}}}}}};
        return backend.send("POST", "/realtime/v1/api/broadcast", json(body), {}, as.accessToken).status;
    };
    // The topic takes writes only while the account has a link code in its lifetime.
    EXPECT_EQ(post(owner, true, "owner before a code"), 403);
    // Has to come before the private joins: it starts the link code whose lifetime opens the
    // topic.
    const int started = backend.send("POST", "/rest/v1/rpc/begin_device_link", json(QJsonObject{{"p_rid", "ABCDEFGH"}}), {},
                                     owner.accessToken).status;
    ASSERT_TRUE(started == 200 || started == 204) << started;
    RealtimeSocket device(backend), otherDevice(backend), hostile(backend);
    for (auto* s : {&device, &otherDevice, &hostile}) ASSERT_TRUE(s->open());
    ASSERT_EQ(device.join(topic, broadcastConfig(false, false, true), owner.accessToken).value("status"), "ok");
    ASSERT_EQ(otherDevice.join(topic, broadcastConfig(false, false, true), owner.accessToken).value("status"), "ok");

    const QJsonObject refused = hostile.join(topic, broadcastConfig(false, false, true), stranger.accessToken);
    EXPECT_EQ(refused.value("status"), "error");
    EXPECT_TRUE(refused.value("response").toObject().value("reason").toString().contains("permissions"));
    // Anonymous joins are refused too, and a public join of the same name is another topic.
    EXPECT_EQ(hostile.join(topic, broadcastConfig(false, false, true), QString::fromUtf8(backend.anonKey())).value("status"), "error");
    ASSERT_EQ(hostile.join(topic, broadcastConfig(false, false, false), stranger.accessToken).value("status"), "ok");
    // Goes out under the same topic name but on the public channel; if the two were mixed, both
    // devices would receive it and the total below would be too high.
    hostile.send("realtime:" + topic, "broadcast", QJsonObject{{"type", "broadcast"}, {"event", "offer"}, {"payload", QJsonObject{{"from", "hostile"}}}});

    EXPECT_EQ(post(stranger, true, "hostile http"), 403);
    EXPECT_EQ(post(owner, true, "owner http"), 202);
    device.send("realtime:" + topic, "broadcast", QJsonObject{{"type", "broadcast"}, {"event", "offer"}, {"payload", QJsonObject{{"from", "device"}}}});

    auto from = [](const QString& who) {
        return [who](const QJsonObject& m) { return m.value("payload").toObject().value("payload").toObject().value("from") == who; };
    };
    EXPECT_TRUE(otherDevice.waitFor(from("device")));
    EXPECT_TRUE(device.waitFor(from("owner http")));
    // The owner's HTTP message reaches both devices, which makes two, and the device's own message
    // reaches only the other one because self is off: three in all. The other device has by now
    // seen the message sent last.
    EXPECT_EQ(otherDevice.events("broadcast").size() + device.events("broadcast").size(), 3);
}

TEST_F(BackendRealtime, HttpBroadcastArrivesAndRefusesBadRequests) {
    const QString topic = "receipts-public-" + owner.id;
    RealtimeSocket socket(backend);
    ASSERT_TRUE(socket.open());
    ASSERT_EQ(socket.join(topic, broadcastConfig(false, false, false), owner.accessToken).value("status"), "ok");
    const QJsonObject good{{"messages", QJsonArray{QJsonObject{{"topic", topic}, {"event", "read"}, {"payload", QJsonObject{{"ids", QJsonArray{"m1"}}}}}}}};
    // The sender has not joined the topic, and has no socket at all: a valid token is enough to
    // post to a public topic.
    EXPECT_EQ(backend.send("POST", "/realtime/v1/api/broadcast", json(good), {}, friendUser.accessToken).status, 202);
    const auto m = socket.waitFor([](auto& x) { return x.value("event") == "broadcast"; });
    ASSERT_TRUE(m);
    // The whole payload is compared: the receiver gets type, event and payload, without the topic
    // inside it.
    EXPECT_EQ(m->value("payload").toObject(),
              (QJsonObject{{"type", "broadcast"}, {"event", "read"}, {"payload", QJsonObject{{"ids", QJsonArray{"m1"}}}}}));

    struct Case {
        const char* name;
        QByteArray body;
        QString bearer;
        int status;
    };
    // The bad token goes with the body that was accepted above, so its 401 comes from the token
    // and not from the message.
    const QList<Case> cases{
        {"not json", "{", owner.accessToken, 400},
        {"no messages", "{}", owner.accessToken, 400},
        {"message without event", R"({"messages":[{"topic":"x"}]})", owner.accessToken, 400},
        {"bad token", json(good), "not-a-token", 401},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(backend.send("POST", "/realtime/v1/api/broadcast", c.body, {}, c.bearer).status, c.status) << c.name;
    }
}

TEST_F(BackendRealtime, HeartbeatTokenUpdateAndLeave) {
    RealtimeSocket socket(backend);
    ASSERT_TRUE(socket.open());
    // Heartbeats go to the "phoenix" topic and are answered before any channel is joined.
    const QString beat = socket.send("phoenix", "heartbeat");
    const auto reply = socket.waitForReply(beat);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("payload").toObject().value("status"), "ok");

    ASSERT_EQ(socket.join("token-a", broadcastConfig(false, false, false), owner.accessToken).value("status"), "ok");
    // The new token belongs to another user and is still accepted for the open channel.
    const auto fresh = socket.waitForReply(socket.send("realtime:token-a", "access_token", {{"access_token", friendUser.accessToken}}));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->value("payload").toObject().value("status"), "ok");
    // A token that does not verify ends the channel.
    socket.send("realtime:token-a", "access_token", {{"access_token", "junk"}});
    EXPECT_TRUE(socket.waitFor([](auto& m) { return m.value("event") == "phx_close" && m.value("topic") == "realtime:token-a"; }));

    // The rejected token closed its channel but not the connection, so the same socket can join
    // again.
    ASSERT_EQ(socket.join("leaving", broadcastConfig(false, false, false), owner.accessToken).value("status"), "ok");
    const auto left = socket.waitForReply(socket.send("realtime:leaving", "phx_leave"));
    ASSERT_TRUE(left);
    EXPECT_EQ(left->value("payload").toObject().value("status"), "ok");
    EXPECT_TRUE(socket.waitFor([](auto& m) { return m.value("event") == "phx_close" && m.value("topic") == "realtime:leaving"; }));
    // A message to a channel already left is answered with an error rather than dropped in
    // silence.
    const auto unmatched = socket.waitForReply(socket.send("realtime:leaving", "broadcast", {{"event", "x"}}));
    ASSERT_TRUE(unmatched);
    EXPECT_EQ(unmatched->value("payload").toObject().value("status"), "error");
}

TEST_F(BackendRealtime, HostileClientsAreCutOffAndOthersStayServed) {
    // Opened before the abuse starts and used again at the very end, to show that cutting off
    // other connections leaves this one working.
    RealtimeSocket bystander(backend);
    ASSERT_TRUE(bystander.open());
    struct Case {
        const char* name;
        std::function<void(RealtimeSocket&)> abuse;
    };
    // Each entry breaks one connection in its own way. The oversized text is 2 << 20 = 2097152
    // letters and two quotes; the flood is 500 heartbeats sent without waiting for a reply.
    const QList<Case> cases{
        {"not json", [](RealtimeSocket& s) { s.sendRaw("{\"topic\":"); }},
        {"not an object", [](RealtimeSocket& s) { s.sendRaw("[1,2,3]"); }},
        {"payload not an object", [](RealtimeSocket& s) { s.sendRaw(R"({"topic":"phoenix","event":"heartbeat","payload":7})"); }},
        {"binary frame", [](RealtimeSocket& s) { s.sendBinary("\x01\x02"); }},
        {"oversized message", [](RealtimeSocket& s) { s.sendRaw("\"" + QByteArray(2 << 20, 'a') + "\""); }},
        {"flood", [](RealtimeSocket& s) { for (int i = 0; i < 500; ++i) s.send("phoenix", "heartbeat"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case needs a new socket, since the one before it is expected to be closed.
        RealtimeSocket hostile(backend);
        ASSERT_TRUE(hostile.open());
        c.abuse(hostile);
        EXPECT_TRUE(hostile.waitForClose());
    }
    RealtimeSocket badKey(backend, "not-a-key");
    // The result is not checked: what counts is that the socket ends up closed without having
    // received a reply.
    badKey.open();
    EXPECT_TRUE(badKey.waitForClose());
    EXPECT_TRUE(badKey.events("phx_reply").isEmpty());

    // Joins past the per-connection cap are refused.
    RealtimeSocket greedy(backend);
    ASSERT_TRUE(greedy.open());
    QString lastStatus;
    // Makes up to 101 joins under different names and stops at the first refusal. A cap of 100
    // refuses the last one, at i = 100; with a higher cap the status would still be "ok" and the
    // check below would fail.
    for (int i = 0; i < 101 && lastStatus != "error"; ++i) {
        lastStatus = greedy.join("greedy-" + QString::number(i), broadcastConfig(false, false, false), owner.accessToken)
                         .value("status").toString();
    }
    EXPECT_EQ(lastStatus, "error");

    const auto beat = bystander.waitForReply(bystander.send("phoenix", "heartbeat"));
    ASSERT_TRUE(beat);
    EXPECT_EQ(beat->value("payload").toObject().value("status"), "ok");
}
