/*
 * Drives the realtime client against a scripted WebSocket server and a fake clock, so joins,
 * heartbeats, timeouts and reconnects run without real waiting. The fixture's handler answers
 * incoming messages according to a few flags, and a test changes a flag before the step that
 * should meet the new behaviour. Status callbacks append to a shared list that the tests wait on,
 * while messages the server got are read back by event name. Waits come before clock advances,
 * because a timer can only be tested once the message that it guards has gone out.
 */
#include "tests/support/backend_fixture.h"

#include <QJsonArray>
#include <QUrlQuery>

namespace velm::test {
namespace {

using supabase::ChannelResponse;
using supabase::ChannelStatus;
using supabase::PostgresChangeEvent;
using supabase::PostgresChangePayload;

// A Phoenix server stand-in: answers joins (echoing the row-change bindings with ids from
// 100), leaves and heartbeats, unless told otherwise.
class RealtimeTest : public BackendTest {
protected:
    RealtimeTest() {
        // The handler reads the flags through the captured fixture on each message, so a flag
        // changed in mid-test counts from the next message on. It ignores the connection number,
        // so a reconnected client is answered like the first one.
        server.setWsHandler([this](int, const QJsonObject& m) -> QList<QJsonObject> {
            const QString event = m.value("event").toString();
            if (event == "heartbeat") return answerHeartbeats ? QList<QJsonObject>{reply(m, "ok", {})} : QList<QJsonObject>{};
            if (event == "phx_leave") return answerLeaves ? QList<QJsonObject>{reply(m, "ok", {})} : QList<QJsonObject>{};
            if (event == "phx_join") {
                // An empty list sends nothing back, which leaves the join pending until the
                // client's own timeout.
                if (joinAnswer == "none") return {};
                if (joinAnswer == "error") return {reply(m, "error", {{"reason", "Unauthorized: private channel"}})};
                QJsonArray bindings;
                // Ids follow the order of the bindings and start over with each join: two bindings
                // get 100 and 101, and after a rejoin the first is 100 again. Tests rely on this
                // when they push changes by id.
                int id = 100;
                for (const QJsonValue& b : m.value("payload").toObject().value("config").toObject().value("postgres_changes").toArray()) {
                    QJsonObject o = b.toObject();
                    o.insert("id", id++);
                    bindings.append(o);
                }
                return {reply(m, "ok", {{"postgres_changes", bindings}})};
            }
            // A broadcast without a string ref is not answered, even when acknowledgements are on.
            if (event == "broadcast" && m.value("ref").isString() && ackBroadcasts) return {reply(m, "ok", {})};
            return {};
        });
    }

    // Echoes topic, ref and join_ref, which tie the answer to the request. It is static, so a
    // handler that captures nothing can use it too.
    static QJsonObject reply(const QJsonObject& m, const QString& status, const QJsonObject& response) {
        return {{"topic", m.value("topic")}, {"event", "phx_reply"}, {"ref", m.value("ref")},
                {"join_ref", m.value("join_ref")}, {"payload", QJsonObject{{"status", status}, {"response", response}}}};
    }

    // Filters the server's log anew on each call and keeps the order of arrival, so first() is the
    // oldest match and last() the newest.
    QList<QJsonObject> received(const QString& event) const {
        QList<QJsonObject> out;
        for (const QJsonObject& m : server.wsReceivedAll()) {
            if (m.value("event").toString() == event) out << m;
        }
        return out;
    }

    // The count is a total since the start of the test, not a number of new messages: after one
    // join, waiting for the next takes a count of 2.
    bool waitFor(const QString& event, int count = 1) {
        return waitUntil([&] { return received(event).size() >= count; });
    }

    // Joins with a listener that records into the fixture. lastError is overwritten by every
    // report and becomes empty when one has no error, so it has to be read before the next status
    // arrives.
    std::shared_ptr<supabase::RealtimeChannel> subscribed(const QString& name, supabase::ChannelOptions options = {}) {
        auto ch = client.realtime().channel(name, options);
        ch->subscribe([this](ChannelStatus s, const std::optional<QString>& e) {
            statuses << s;
            lastError = e.value_or(QString());
        });
        return ch;
    }

    // Looks at the whole history, not the current status. A first subscribed entry stays in the
    // list, so a resubscription is only proved by a count of 2.
    bool waitStatus(ChannelStatus s, int count = 1) {
        return waitUntil([&] { return statuses.count(s) >= count; });
    }

    // Sends a row change as the server would, unasked and so with a null ref. The ids say which
    // bindings it is for; schema and table are the same in every change, so they cannot tell two
    // listeners apart.
    void pushChange(int connection, const QString& topic, QJsonArray ids, const QString& type, QJsonObject record,
                    QJsonObject old = {}) {
        server.wsSend(connection, {{"topic", topic}, {"event", "postgres_changes"}, {"ref", QJsonValue::Null},
                                   {"payload", QJsonObject{{"ids", ids},
                                                           {"data", QJsonObject{{"schema", "public"}, {"table", "messages"},
                                                                                {"type", type}, {"commit_timestamp", "2025-03-01T10:00:00Z"},
                                                                                {"record", record}, {"old_record", old}}}}}});
    }

    // "error" refuses a join and "none" leaves it unanswered; any other value accepts it.
    QString joinAnswer = "ok";
    bool answerHeartbeats = true;
    bool answerLeaves = true;
    bool ackBroadcasts = true;
    // Channels of one test that record here share the list, so their reports add up in waitStatus.
    QList<ChannelStatus> statuses;
    QString lastError;
};

TEST_F(RealtimeTest, JoinCarriesTheConfigurationAndRowChangesReachTheirListeners) {
    QList<PostgresChangePayload> inserts, updates;
    auto ch = client.realtime().channel("messages_u1");
    // Listeners are added before subscribe, because the join message carries their bindings. This
    // one comes first and gets id 100, the update listener gets 101.
    ch->onPostgresChanges(PostgresChangeEvent::insert, "public", "messages", {}, [&](const auto& p) { inserts << p; });
    ch->onPostgresChanges(PostgresChangeEvent::update, "public", "messages", "conversation_id=in.(c1,c2)",
                          [&](const auto& p) { updates << p; });
    ch->subscribe([&](ChannelStatus s, const auto&) { statuses << s; });
    ASSERT_TRUE(waitStatus(ChannelStatus::subscribed));
    EXPECT_TRUE(ch->isJoined());

    const QUrl wsUrl = server.wsRequestUrl(0);
    EXPECT_EQ(wsUrl.path(), QStringLiteral("/realtime/v1/websocket"));
    EXPECT_EQ(QUrlQuery(wsUrl).queryItemValue("apikey"), QStringLiteral("anon-key"));
    EXPECT_EQ(QUrlQuery(wsUrl).queryItemValue("vsn"), QStringLiteral("1.0.0"));

    const QJsonObject join = received("phx_join").first();
    EXPECT_EQ(join.value("topic").toString(), QStringLiteral("realtime:messages_u1"));
    // A join names itself: its own ref is also the join_ref.
    EXPECT_EQ(join.value("ref"), join.value("join_ref"));
    // The objects are compared whole, so an extra key fails as well as a missing one. The insert
    // listener was given an empty filter, and its binding must have no filter key at all.
    const QJsonObject expectedConfig{
        {"broadcast", QJsonObject{{"ack", false}, {"self", false}}},
        {"presence", QJsonObject{{"key", ""}, {"enabled", false}}},
        {"postgres_changes", QJsonArray{QJsonObject{{"event", "INSERT"}, {"schema", "public"}, {"table", "messages"}},
                                        QJsonObject{{"event", "UPDATE"}, {"schema", "public"}, {"table", "messages"},
                                                    {"filter", "conversation_id=in.(c1,c2)"}}}},
        {"private", false}};
    // With nobody signed in, the anon key stands in as the access token.
    EXPECT_EQ(join.value("payload").toObject(), (QJsonObject{{"config", expectedConfig}, {"access_token", "anon-key"}}));

    pushChange(0, "realtime:messages_u1", {100}, "INSERT", {{"id", "m1"}});
    pushChange(0, "realtime:messages_u1", {101}, "UPDATE", {{"id", "m1"}, {"status", "read"}}, {{"id", "m1"}, {"status", "sent"}});
    // Uses a valid binding id on a topic that has no channel here, so delivery by id alone would
    // add a second insert.
    pushChange(0, "realtime:other", {100}, "INSERT", {{"id", "x"}});
    ASSERT_TRUE(waitUntil([&] { return inserts.size() == 1 && updates.size() == 1; }));
    EXPECT_EQ(inserts[0].newRecord.value("id").toString(), QStringLiteral("m1"));
    EXPECT_EQ(inserts[0].eventType, QStringLiteral("INSERT"));
    EXPECT_EQ(updates[0].newRecord.value("status").toString(), QStringLiteral("read"));
    EXPECT_EQ(updates[0].oldRecord.value("status").toString(), QStringLiteral("sent"));
    // The wait above can end before the message for the other topic is handled. Draining lets it
    // arrive, so the count of 1 means something.
    drainEvents();
    EXPECT_EQ(inserts.size(), 1);
}

TEST_F(RealtimeTest, BroadcastsAreReceivedAndSent) {
    QList<QJsonObject> reads;
    // The private option must show up in the join's config, and the acknowledgement option makes
    // send wait for the server's reply.
    supabase::ChannelOptions privateAck;
    privateAck.isPrivate = true;
    privateAck.broadcastAck = true;
    auto ch = client.realtime().channel("receipts:u1", privateAck);
    ch->onBroadcast("read", [&](const QJsonObject& m) { reads << m; });
    ch->subscribe([&](ChannelStatus s, const auto&) { statuses << s; });
    ASSERT_TRUE(waitStatus(ChannelStatus::subscribed));
    EXPECT_TRUE(received("phx_join").first().value("payload").toObject().value("config").toObject().value("private").toBool());

    const QJsonObject receipt{{"v", 1}, {"ids", QJsonArray{"m1"}}};
    // There are two event names: the outer one marks the message as a broadcast, the inner one
    // selects the listener. The listener gets the inner object whole, which is why the check below
    // reads its payload key.
    server.wsSend(0, {{"topic", "realtime:receipts:u1"}, {"event", "broadcast"}, {"ref", QJsonValue::Null},
                      {"payload", QJsonObject{{"type", "broadcast"}, {"event", "read"}, {"payload", receipt}}}});
    // Nobody listens for this name, so it must leave reads alone; the size check at the end of the
    // test confirms it.
    server.wsSend(0, {{"topic", "realtime:receipts:u1"}, {"event", "broadcast"}, {"ref", QJsonValue::Null},
                      {"payload", QJsonObject{{"type", "broadcast"}, {"event", "other"}, {"payload", receipt}}}});
    ASSERT_TRUE(waitUntil([&] { return !reads.isEmpty(); }));
    EXPECT_EQ(reads[0].value("payload").toObject(), receipt);

    EXPECT_EQ(runTask(ch->send("offer", {{"rid", "ABCD"}})), ChannelResponse::ok);
    const QJsonObject sent = received("broadcast").last();
    EXPECT_EQ(sent.value("payload").toObject(),
              (QJsonObject{{"type", "broadcast"}, {"event", "offer"}, {"payload", QJsonObject{{"rid", "ABCD"}}}}));

    // Has to be set before the send, or the handler would acknowledge this message as well.
    ackBroadcasts = false;
    PendingTask<ChannelResponse> unanswered(ch->send("offer", {{"rid", "EFGH"}}, 8000));
    // The first offer is already in the log, so the second makes 2. Waiting for it shows that the
    // send is under way before the clock jumps by its full 8000 ms limit.
    ASSERT_TRUE(waitFor("broadcast", 2));
    clockScope.clock.advance(8000);
    ASSERT_TRUE(unanswered.wait());
    EXPECT_EQ(unanswered.value(), ChannelResponse::timedOut);
    EXPECT_EQ(reads.size(), 1);
}

// The channel is never subscribed, so send falls back to a POST. The HTTP status decides the
// outcome: 202 gives ok, and 403 gives error as a value, not an exception.
TEST_F(RealtimeTest, BroadcastWithoutAJoinGoesOverHttp) {
    supabase::ChannelOptions priv;
    priv.isPrivate = true;
    auto ch = client.realtime().channel("receipts:u2", priv);
    server.expect("POST", "/realtime/v1/api/broadcast", Reply::empty(202));
    EXPECT_EQ(runTask(ch->send("read", {{"v", 1}})), ChannelResponse::ok);
    const auto& sent = lastRequest();
    EXPECT_EQ(sent.header("apikey"), "anon-key");
    EXPECT_EQ(sent.header("Authorization"), "Bearer anon-key");
    // The topic is the bare channel name here, without the "realtime:" prefix used on the socket.
    // The private flag travels with each message, since no join has declared it.
    EXPECT_EQ(sent.json(), (QJsonObject{{"messages", QJsonArray{QJsonObject{
                                {"topic", "receipts:u2"}, {"event", "read"}, {"payload", QJsonObject{{"v", 1}}}, {"private", true}}}}}));
    server.expect("POST", "/realtime/v1/api/broadcast", Reply::empty(403));
    EXPECT_EQ(runTask(ch->send("read", {{"v", 1}})), ChannelResponse::error);
    EXPECT_EQ(client.realtime().broadcastUrl().toString(), server.url().toString() + "/realtime/v1/api/broadcast");
    EXPECT_EQ(client.realtime().endpointUrl().scheme(), QStringLiteral("ws"));
}

TEST_F(RealtimeTest, HeartbeatEveryThirtySecondsAndADeadLinkReconnects) {
    auto ch = subscribed("messages_u1");
    ASSERT_TRUE(waitStatus(ChannelStatus::subscribed));
    // Stops one millisecond short of the interval, then adds it: no beat at 29999, one at 30000.
    clockScope.clock.advance(29999);
    drainEvents();
    EXPECT_TRUE(received("heartbeat").isEmpty());
    clockScope.clock.advance(1);
    ASSERT_TRUE(waitFor("heartbeat"));
    const QJsonObject beat = received("heartbeat").first();
    EXPECT_EQ(beat.value("topic").toString(), QStringLiteral("phoenix"));
    EXPECT_EQ(beat.value("payload").toObject(), QJsonObject());
    // Lets the reply reach the client. Without it the first beat could still count as unanswered
    // when the next one is due.
    drainEvents();

    // An answered beat keeps the link; an unanswered one is found dead at the next beat.
    answerHeartbeats = false;
    // This beat goes out at 60000 and gets no reply. One connection is still expected, since
    // silence is only judged when the following beat is due at 90000.
    clockScope.clock.advance(30000);
    ASSERT_TRUE(waitFor("heartbeat", 2));
    drainEvents();
    EXPECT_EQ(server.wsConnectionCount(), 1);
    clockScope.clock.advance(30000);
    ASSERT_TRUE(waitStatus(ChannelStatus::channelError));
    // Answers are switched on again before the reconnect, so that the new link can stay up.
    answerHeartbeats = true;
    clockScope.clock.advance(supabase::RealtimeClient::reconnectDelayMs(1));
    ASSERT_TRUE(waitUntil([&] { return server.wsConnectionCount() == 2; }));
    ASSERT_TRUE(waitStatus(ChannelStatus::subscribed, 2));
}

TEST_F(RealtimeTest, DroppedConnectionReconnectsWithBackOffAndRejoins) {
    QList<PostgresChangePayload> inserts;
    auto ch = client.realtime().channel("messages_u1");
    ch->onPostgresChanges(PostgresChangeEvent::insert, "public", "messages", {}, [&](const auto& p) { inserts << p; });
    ch->subscribe([&](ChannelStatus s, const std::optional<QString>&) { statuses << s; });
    ASSERT_TRUE(waitStatus(ChannelStatus::subscribed));
    // Kept to show that the rejoin uses a new reference and not the one from the dropped
    // connection.
    const QString firstJoinRef = received("phx_join").first().value("join_ref").toString();

    server.wsDrop(0);
    ASSERT_TRUE(waitStatus(ChannelStatus::channelError));
    EXPECT_FALSE(ch->isJoined());
    EXPECT_FALSE(client.realtime().isConnected());
    // The first delay is 1000 ms: at 999 there is still one connection, and the last millisecond
    // opens the second.
    clockScope.clock.advance(supabase::RealtimeClient::reconnectDelayMs(1) - 1);
    drainEvents();
    EXPECT_EQ(server.wsConnectionCount(), 1);
    clockScope.clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return server.wsConnectionCount() == 2; }));
    ASSERT_TRUE(waitStatus(ChannelStatus::subscribed, 2));
    // Index 1 is the second connection. Its first message has to be the join, which the client
    // sends without a new subscribe call.
    const QJsonObject rejoin = server.wsReceived(1).first();
    EXPECT_EQ(rejoin.value("event").toString(), QStringLiteral("phx_join"));
    EXPECT_NE(rejoin.value("join_ref").toString(), firstJoinRef);

    // The handler numbered the bindings from 100 again, so the old listener must be reached
    // through the id from the new join.
    pushChange(1, "realtime:messages_u1", {100}, "INSERT", {{"id", "m2"}});
    ASSERT_TRUE(waitUntil([&] { return inserts.size() == 1; }));

    struct Case {
        int attempt;
        qint64 delay;
    };
    // The delay grows over four attempts and then stays level: attempt 9 waits 10000 ms, just like
    // attempt 4.
    for (const Case& c : {Case{1, 1000}, Case{2, 2000}, Case{3, 5000}, Case{4, 10000}, Case{9, 10000}}) {
        EXPECT_EQ(supabase::RealtimeClient::reconnectDelayMs(c.attempt), c.delay);
    }
}

TEST_F(RealtimeTest, RefusedAndUnansweredJoinsReportAndRetry) {
    joinAnswer = "error";
    auto refused = subscribed("receipts:u1");
    ASSERT_TRUE(waitStatus(ChannelStatus::channelError));
    EXPECT_TRUE(lastError.contains("Unauthorized")) << lastError.toStdString();
    // Changed before the clock moves, so the retry due after 1000 ms is accepted. The refused join
    // and the retry make the two joins counted below.
    joinAnswer = "ok";
    clockScope.clock.advance(1000);
    ASSERT_TRUE(waitStatus(ChannelStatus::subscribed));
    EXPECT_EQ(received("phx_join").size(), 2);

    joinAnswer = "none";
    auto silent = subscribed("messages_u1");
    // The log already holds two joins, so the third belongs to the silent channel. It must be out
    // before the clock advances, as its timeout is what is being tested.
    ASSERT_TRUE(waitFor("phx_join", 3));
    clockScope.clock.advance(supabase::RealtimeChannel::kDefaultTimeoutMs);
    ASSERT_TRUE(waitStatus(ChannelStatus::timedOut));
    // A channel takes subscribe once; a second call throws even though the first join timed out.
    EXPECT_THROW(silent->subscribe(), std::logic_error);
}

// The program's status listeners drop a channel that failed to join; that may be the
// channel's last owner, inside the channel's own report.
TEST_F(RealtimeTest, AChannelLetGoByItsOwnStatusListenerStopsThere) {
    for (const char* answer : {"error", "none"}) {
        SCOPED_TRACE(answer);
        joinAnswer = answer;
        // The log runs on through both passes of the loop, so each pass counts joins from this
        // baseline.
        const int joinsBefore = received("phx_join").size();
        auto held = client.realtime().channel("messages_u1");
        // Watches the channel's lifetime without prolonging it.
        std::weak_ptr<supabase::RealtimeChannel> watch = held;
        // held is captured by reference. A copy inside the listener would make the channel own
        // itself, and it would never be freed.
        held->subscribe([&](ChannelStatus s, const std::optional<QString>&) {
            statuses << s;
            // As the message service does with a channel that failed: the client forgets it
            // at once (it is not joined), and the last reference goes with this call.
            auto removing = client.realtime().removeChannel(held);
            // Comes after removeChannel, which still needs the pointer. From here on the test owns
            // no reference of its own.
            held.reset();
        });
        ASSERT_TRUE(waitFor("phx_join", joinsBefore + 1));
        // A refusal is reported when the reply arrives, but an unanswered join is only reported
        // once its time is up.
        if (joinAnswer == "none") clockScope.clock.advance(supabase::RealtimeChannel::kDefaultTimeoutMs);
        ASSERT_TRUE(waitUntil([&] { return watch.expired(); }));
        // No rejoin of the freed channel is left to fire.
        clockScope.clock.advance(20000);
        // The 20000 ms are twice the longest reconnect delay checked in this document, so a
        // leftover retry would have come due.
        EXPECT_EQ(received("phx_join").size(), joinsBefore + 1);
    }
}

TEST_F(RealtimeTest, MismatchedRowBindingsAreAChannelError) {
    // Replaces the fixture's handler, so only joins are answered and the flags have no effect in
    // this test.
    server.setWsHandler([](int, const QJsonObject& m) -> QList<QJsonObject> {
        if (m.value("event") != "phx_join") return {};
        // One binding was asked for and one comes back, so the number agrees. Only the event and
        // table differ, which means the client has to compare contents and not just counts.
        const QJsonArray other{QJsonObject{{"id", 1}, {"event", "*"}, {"schema", "public"}, {"table", "profiles"}}};
        return {reply(m, "ok", {{"postgres_changes", other}})};
    });
    auto ch = client.realtime().channel("messages_u1");
    ch->onPostgresChanges(PostgresChangeEvent::insert, "public", "messages", {}, [](const auto&) {});
    ch->subscribe([&](ChannelStatus s, const std::optional<QString>& e) {
        statuses << s;
        // Keeps the last error text even if a later status comes without one.
        if (e) lastError = *e;
    });
    ASSERT_TRUE(waitStatus(ChannelStatus::channelError));
    EXPECT_TRUE(lastError.contains("mismatch"));
    EXPECT_NE(ch->state(), supabase::ChannelState::joined);
}

TEST_F(RealtimeTest, TokenUpdatesReachJoinedChannels) {
    auto ch = subscribed("messages_u1");
    ASSERT_TRUE(waitStatus(ChannelStatus::subscribed));
    server.expect("POST", "/auth/v1/token",
                  Reply::json(200, QJsonObject{{"access_token", "acc-1"}, {"refresh_token", "ref-1"}, {"expires_in", 3600},
                                               {"user", QJsonObject{{"id", "u1"}}}}));
    // Signing in replaces the anon key with acc-1, and the open channel must be told without
    // joining again.
    runTask(client.auth().signInWithPassword("a@velm.test", "pw"));
    ASSERT_TRUE(waitFor("access_token"));
    const QJsonObject update = received("access_token").first();
    EXPECT_EQ(update.value("topic").toString(), QStringLiteral("realtime:messages_u1"));
    EXPECT_EQ(update.value("payload").toObject(), (QJsonObject{{"access_token", "acc-1"}}));
    // The update carries the join_ref of the original join, which ties it to that membership of
    // the topic.
    EXPECT_EQ(update.value("join_ref"), received("phx_join").first().value("join_ref"));

    // A channel that joins after the sign-in needs no separate update, as its join already holds
    // the new token. The test waits for the join message because statuses has a subscribed entry
    // from the first channel.
    auto later = subscribed("receipts:u1");
    ASSERT_TRUE(waitFor("phx_join", 2));
    EXPECT_EQ(received("phx_join").last().value("payload").toObject().value("access_token").toString(), QStringLiteral("acc-1"));
}

TEST_F(RealtimeTest, LeavingClosesTheChannelAndTheLastOneClosesTheSocket) {
    auto ch = subscribed("messages_u1");
    ASSERT_TRUE(waitStatus(ChannelStatus::subscribed));
    EXPECT_EQ(runTask(client.realtime().removeChannel(ch)), ChannelResponse::ok);
    const QJsonObject leave = received("phx_leave").first();
    EXPECT_EQ(leave.value("topic").toString(), QStringLiteral("realtime:messages_u1"));
    EXPECT_EQ(statuses.last(), ChannelStatus::closed);
    EXPECT_EQ(ch->state(), supabase::ChannelState::closed);
    EXPECT_TRUE(client.realtime().channels().empty());
    EXPECT_FALSE(client.realtime().isConnected());
    // The client counts as disconnected at once, but the server learns of it through the event
    // loop, so this side needs a wait.
    ASSERT_TRUE(waitUntil([&] { return !server.wsConnected(0); }));
    // A closed channel never joins again.
    clockScope.clock.advance(60000);
    drainEvents();
    // The minute that passed covers several reconnect delays, and still only the original join is
    // in the log.
    EXPECT_EQ(received("phx_join").size(), 1);
}

// A client that goes away (its thread's end) while a leave waits for the server's reply:
// the leave ends there, with the channel closed, instead of waiting for good.
TEST_F(RealtimeTest, AClientGoingAwayEndsTheLeaveThatWaitsForItsReply) {
    // Uses a client of its own, because the fixture's client lives until the test ends and could
    // not be destroyed halfway.
    auto realtime = std::make_unique<supabase::RealtimeClient>(server.url(), QStringLiteral("anon-key"),
                                                                std::make_shared<supabase::QtHttpTransport>());
    auto ch = realtime->channel("messages_u1", {});
    ch->subscribe([this](ChannelStatus s, const std::optional<QString>&) { statuses << s; });
    ASSERT_TRUE(waitStatus(ChannelStatus::subscribed));
    // Set after the join is complete, so that only the leave hangs.
    answerLeaves = false;
    bool left = false;
    // The channel is a parameter, so the coroutine keeps its own reference. The reference to left
    // lives in the lambda object, which therefore has to outlive the coroutine.
    auto leave = [&left](std::shared_ptr<supabase::RealtimeChannel> channel) -> QCoro::Task<> {
        co_await channel->unsubscribe();
        left = true;
    };
    auto leaving = leave(ch);
    ASSERT_TRUE(waitFor("phx_leave"));
    drainEvents();
    // Shows that the leave is really suspended; otherwise the check after the reset would prove
    // nothing.
    EXPECT_FALSE(left);
    // The destructor itself must finish the leave: no events are processed between this line and
    // the next check.
    realtime.reset();
    EXPECT_TRUE(left);
    // The channel outlives its client here, so its state has to be readable without one.
    EXPECT_EQ(ch->state(), supabase::ChannelState::closed);
}

}  // namespace
}  // namespace velm::test
