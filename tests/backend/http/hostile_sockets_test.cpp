// The devserver's sockets against clients that try to crash or stall it: closing before
// the answer, holding websocket upgrades past the socket cap, joining private topics by
// the hundred; and the realtime protocol as both versions of the official client speak it.
#include "backend/devserver/dev_server.h"
#include "backend/devserver/pg_connection.h"
#include "core/clock.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/local_server.h"
#include "tests/backend/http/realtime_socket.h"
#include "tests/support/fake_clock.h"
#include "tests/support/json_text.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace velm;
using test::BackendClient;
using test::LocalServer;
using test::RawClient;
using test::httpRequest;
using test::json;

namespace {

bool served(LocalServer& local) {
    RawClient client(local.port());
    client.send(httpRequest("GET", "/auth/v1/health", local.anonKey()));
    return client.waitForResponse() && client.status() == 200;
}

QByteArray upgradeHead(const QByteArray& key) {
    return "GET /realtime/v1/websocket?apikey=" + key + "&vsn=1.0.0 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
}

// A realtime limit of the devserver for the life of one test.
class EnvironmentScope {
public:
    EnvironmentScope(const char* name, const QByteArray& value) : name_(name) { qputenv(name, value); }
    ~EnvironmentScope() { qunsetenv(name_); }

private:
    const char* name_;
};

TEST(HostileSockets, ClientsThatCloseBeforeTheirAnswerLeaveTheServerServing) {
    LocalServer local([](devserver::ServerConfig& c) { c.workerThreads = 2; });
    const QByteArray key = local.anonKey();
    const QByteArray signIn = json({{"email", "nobody@example.com"}, {"password", "not-the-password"}});
    for (int i = 0; i < 20; ++i) {
        // Sent, then gone before the pool has answered: the answer finds no connection.
        RawClient client(local.port());
        client.send(httpRequest("POST", "/auth/v1/token?grant_type=password", key, signIn));
        client.send(i % 2 ? QByteArray() : httpRequest("GET", "/rest/v1/profiles?select=id&limit=1", key));
        test::pumpUntil([] { return false; }, 5);
    }
    test::pumpUntil([&] { return local.server().openConnections() == 0; });
    test::pumpUntil([] { return false; }, 1500);  // the pool's answers arrive meanwhile
    EXPECT_TRUE(served(local));
}

// A websocket frame of the client, masked with the key as a client must, or not masked.
QByteArray clientFrame(const QByteArray& text, bool masked) {
    QByteArray frame("\x81", 1);
    const char mask = masked ? char(0x80) : char(0);
    if (text.size() < 126) {
        frame += char(mask | text.size());
    } else {
        frame += char(mask | 126);
        frame += char(text.size() >> 8);
        frame += char(text.size() & 0xFF);
    }
    if (!masked) return frame + text;
    const QByteArray key("\x12\x34\x56\x78", 4);
    frame += key;
    for (qsizetype i = 0; i < text.size(); ++i) frame += char(text[i] ^ key[i % 4]);
    return frame;
}

// A client frame without its mask closes the connection with 1002 and gets no answer; the
// same frame masked, sent whole or a byte at a time after others, is answered.
TEST(HostileSockets, AnUnmaskedClientFrameClosesTheSocketWithAProtocolError) {
    LocalServer local;
    const QByteArray heartbeat = R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"7"})";
    const QByteArray closing("\x88\x10\x03\xea" "unmasked frame", 18);
    struct Case {
        const char* name;
        QList<QByteArray> writes;
        bool closed;
    };
    const QByteArray masked = clientFrame(heartbeat, true);
    const QList<Case> cases{
        {"masked", {masked}, false},
        {"masked, a byte at a time", [&] {
             QList<QByteArray> bytes;
             for (const char c : clientFrame(heartbeat, true) + clientFrame(heartbeat, true)) bytes << QByteArray(1, c);
             return bytes;
         }(), false},
        {"a long masked frame in two pieces", [&] {
             const QByteArray bytes = clientFrame(R"({"topic":"phoenix","event":"heartbeat","payload":{"pad":")" +
                                                      QByteArray(300, '7') + R"("},"ref":"7"})", true);
             return QList<QByteArray>{bytes.left(3), bytes.mid(3, 100), bytes.mid(103)};
         }(), false},
        {"unmasked", {clientFrame(heartbeat, false)}, true},
        {"unmasked after masked ones", {masked + masked, clientFrame(heartbeat, false)}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(local.port());
        client.send(upgradeHead(local.anonKey()));
        ASSERT_TRUE(client.waitForResponse(5000));
        ASSERT_EQ(client.status(), 101);
        for (const QByteArray& bytes : c.writes) {
            client.send(bytes);
            test::pumpUntil([] { return false; }, 5);
        }
        if (c.closed) {
            EXPECT_TRUE(client.waitForClose(5000));
            EXPECT_TRUE(client.received().endsWith(closing)) << client.received().toHex().toStdString();
        } else {
            EXPECT_TRUE(test::pumpUntil([&] { return client.received().contains("phx_reply"); }, 5000))
                << client.received().toHex().toStdString();
            EXPECT_TRUE(client.isOpen());
        }
    }
}

TEST(HostileSockets, HeldUpgradesCountAgainstTheOneSocketCap) {
    LocalServer local([](devserver::ServerConfig& c) { c.http.maxConnections = 8; });
    const QByteArray key = local.anonKey();
    std::vector<std::unique_ptr<RawClient>> held;
    int upgraded = 0, refused = 0;
    for (int i = 0; i < 12; ++i) {
        held.push_back(std::make_unique<RawClient>(local.port()));
        held.back()->send(upgradeHead(key));
        held.back()->waitForResponse(5000);
        if (held.back()->status() == 101) ++upgraded;
        else ++refused;
    }
    // Websockets take at most three quarters of the cap; a plain request still gets in.
    EXPECT_GE(upgraded, 1);
    EXPECT_LE(upgraded, 6);
    EXPECT_EQ(upgraded + refused, 12);
    EXPECT_TRUE(served(local));
    EXPECT_TRUE(served(local));
}

// A fake clock that starts now, so that tokens issued by the fixture hold.
struct ClockFromNow {
    ClockFromNow() { core::Clock::install(&clock); }
    ~ClockFromNow() { core::Clock::install(nullptr); }
    test::FakeClock clock{QDateTime::currentMSecsSinceEpoch() * 1000};
};

TEST(HostileSockets, PrivateJoinsCostTheServerBoundedChecksCachedPerSocket) {
    ClockFromNow time;
    const EnvironmentScope burst("VELM_REALTIME_ACCESS_CHECK_BURST", "3");
    const EnvironmentScope rate("VELM_REALTIME_ACCESS_CHECKS_PER_SECOND", "1");
    LocalServer local;
    BackendClient backend;
    const auto user = backend.signUp("Joiner");
    test::RealtimeSocket socket("http://127.0.0.1:" + QString::number(local.port()), QString::fromUtf8(local.anonKey()));
    ASSERT_TRUE(socket.open());
    const QJsonObject config{{"private", true}, {"broadcast", QJsonObject{{"self", false}}}};
    auto joined = [&](const QString& topic) {
        const auto reply = socket.join(topic, config, user.accessToken);
        return reply.value("status") == "ok" ? QStringLiteral("ok")
                                             : reply.value("response").toObject().value("reason").toString();
    };
    auto leave = [&](const QString& topic) { socket.waitForReply(socket.send("realtime:" + topic, "phx_leave")); };
    const QString own = "provision:" + user.id;
    EXPECT_EQ(joined(own), "ok");                                      // check 1
    leave(own);
    EXPECT_EQ(joined(own), "ok");                                      // the same identity again: no check
    leave(own);
    EXPECT_EQ(joined("receipts:" + user.id), "ok");                    // check 2
    EXPECT_TRUE(joined("provision:someone-else").startsWith("Unauthorized"));  // check 3
    // The instant's checks are spent: refused without asking the database, until time passes.
    const QString busy = joined("provision:another");
    EXPECT_EQ(busy, "Too many joins right now; try again shortly");
    EXPECT_EQ(joined(own), "ok");  // what was checked still holds
    time.clock.advance(1000);
    EXPECT_TRUE(joined("provision:another").startsWith("Unauthorized"));
}

// One signed-in account that floods refused private broadcasts spends its own access checks
// only: meanwhile the two parties of a call signal each other and a third account joins its
// call inbox, round after round, all from the same address.
TEST(HostileSockets, AnAccountsFloodOfRefusedBroadcastsLeavesOthersTheirChecks) {
    ClockFromNow time;
    LocalServer local;
    BackendClient backend;
    const auto flooder = backend.signUp("Flooder"), a = backend.signUp("PairA"), b = backend.signUp("PairB"),
               third = backend.signUp("Third");
    const auto rpc = [&](const test::BackendUser& as, const QString& name, const QJsonObject& args) {
        return backend.send("POST", "/rest/v1/rpc/" + name, json(args), {}, as.accessToken);
    };
    ASSERT_EQ(rpc(a, "send_friend_request_with_intro", {{"p_target", b.id}}).status, 200);
    ASSERT_EQ(rpc(b, "accept_friend_request", {{"p_other", a.id}}).status, 200);
    const QString conversation = rpc(a, "get_or_create_direct_conversation", {{"user1_id", a.id}, {"user2_id", b.id}}).json.toString();
    const auto placed = rpc(a, "place_call", {{"p_conversation_id", conversation}, {"p_callee_id", b.id}, {"p_sdp_offer", "v=0\r\n"}});
    ASSERT_EQ(placed.status, 200) << placed.body.toStdString();
    const QString call = placed.json.toString();

    const auto broadcast = [&](const test::BackendUser& as, const QString& topic, const QJsonObject& payload) {
        const QJsonObject message{{"topic", topic}, {"event", "signal"}, {"private", true}, {"payload", payload}};
        auto client = std::make_unique<RawClient>(local.port());
        client->send(httpRequest("POST", "/realtime/v1/api/broadcast", local.anonKey(),
                                 json({{"messages", QJsonArray{message}}}), "Authorization: Bearer " + as.accessToken.toUtf8() + "\r\n"));
        return client;
    };
    const QString base = "http://127.0.0.1:" + QString::number(local.port());
    int flooded = 0, floodRefusedAsBusy = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<RawClient>> flood;
        for (int i = 0; i < 40; ++i) flood.push_back(broadcast(flooder, "call:" + b.id, {{"callId", call}}));
        auto toB = broadcast(a, "call:" + b.id, {{"signalType", "call:ice"}, {"callId", call}});
        auto toA = broadcast(b, "call:" + a.id, {{"signalType", "call:ice"}, {"callId", call}});
        test::RealtimeSocket inbox(base, QString::fromUtf8(local.anonKey()));
        ASSERT_TRUE(inbox.open());
        const auto joined = inbox.join("call:" + third.id, QJsonObject{{"private", true}}, third.accessToken);
        EXPECT_EQ(joined.value("status"), "ok") << QJsonDocument(joined).toJson().toStdString();
        for (auto* pair : {toB.get(), toA.get()}) {
            ASSERT_TRUE(pair->waitForResponse());
            EXPECT_EQ(pair->status(), 202) << pair->body().toStdString();
        }
        for (auto& f : flood) {
            ASSERT_TRUE(f->waitForResponse());
            ++flooded;
            if (f->status() == 429) ++floodRefusedAsBusy;
            else EXPECT_EQ(f->status(), 403) << f->body().toStdString();
        }
        time.clock.advance(1000);
    }
    // The flood itself is slowed: most of it never reached the database.
    EXPECT_GE(floodRefusedAsBusy, flooded * 3 / 4);
}

// Callers with the API key alone, from as many addresses as they like, spend a budget of
// their own: while they flood private broadcasts, a signed-in account still joins its topics.
TEST(HostileSockets, AnonymousFloodsLeaveTheAccountsTheirChecks) {
    ClockFromNow time;
    const EnvironmentScope burst("VELM_REALTIME_ACCESS_CHECK_BURST", "10");
    const EnvironmentScope rate("VELM_REALTIME_ACCESS_CHECKS_PER_SECOND", "10");
    // The flood's many addresses, as one that no address budget holds back.
    const EnvironmentScope address("VELM_REALTIME_ADDRESS_ACCESS_CHECKS_PER_SECOND", "1000");
    LocalServer local;
    BackendClient backend;
    const auto user = backend.signUp("AnonVictim");
    const QString base = "http://127.0.0.1:" + QString::number(local.port());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<RawClient>> flood;
        for (int i = 0; i < 30; ++i) {
            const QJsonObject message{{"topic", "call:" + user.id}, {"event", "signal"}, {"private", true},
                                      {"payload", QJsonObject{{"n", i}}}};
            flood.push_back(std::make_unique<RawClient>(local.port()));
            flood.back()->send(
                httpRequest("POST", "/realtime/v1/api/broadcast", local.anonKey(), json({{"messages", QJsonArray{message}}})));
        }
        int busy = 0;
        for (auto& f : flood) {
            ASSERT_TRUE(f->waitForResponse());
            if (f->status() == 429) ++busy;
            else EXPECT_EQ(f->status(), 403) << f->body().toStdString();
        }
        EXPECT_GE(busy, 20);
        test::RealtimeSocket socket(base, QString::fromUtf8(local.anonKey()));
        ASSERT_TRUE(socket.open());
        for (const QString& topic : {"call:" + user.id, "receipts:" + user.id, "provision:" + user.id}) {
            const auto joined = socket.join(topic, QJsonObject{{"private", true}}, user.accessToken);
            EXPECT_EQ(joined.value("status"), "ok") << topic.toStdString() << QJsonDocument(joined).toJson().toStdString();
        }
        time.clock.advance(1000);
    }
}

TEST(HostileSockets, AnAccessCheckUnderWayHoldsUpNoOtherClientAndKeepsItsSocketInOrder) {
    LocalServer local;
    BackendClient backend;
    const auto user = backend.signUp("SlowJoiner");
    const QString topic = "devserver-test-slow:" + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The topic's check waits on this lock (see tests/backend/sql) until it is let go.
    devserver::PgConnection owner(LocalServer::ownerConninfo());
    owner.exec("SELECT pg_advisory_lock(4842, hashtext($1))", {topic.toUtf8()});
    auto checksWaiting = [&] {
        return owner.exec("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND classid = 4842")
                   .rows.value(0).value(0).value_or("0") != "0";
    };
    const QString base = "http://127.0.0.1:" + QString::number(local.port());
    test::RealtimeSocket slow(base, QString::fromUtf8(local.anonKey())), other(base, QString::fromUtf8(local.anonKey()));
    ASSERT_TRUE(slow.open());
    ASSERT_TRUE(other.open());

    const QString joinRef = slow.send("realtime:" + topic, "phx_join",
                                      {{"config", QJsonObject{{"private", true}}}, {"access_token", user.accessToken}});
    const QString afterJoin = slow.send("phoenix", "heartbeat");
    ASSERT_TRUE(test::pumpUntil(checksWaiting, 10000));
    // While the check waits: another socket, a plain request, are answered; the joiner is not.
    EXPECT_TRUE(other.waitForReply(other.send("phoenix", "heartbeat")));
    EXPECT_TRUE(served(local));
    EXPECT_FALSE(slow.waitForReply(joinRef, 200));
    EXPECT_FALSE(slow.waitForReply(afterJoin, 0));

    owner.exec("SELECT pg_advisory_unlock(4842, hashtext($1))", {topic.toUtf8()});
    const auto joined = slow.waitForReply(joinRef);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->value("payload").toObject().value("status").toString(), "ok");
    // What the socket sent after the join is answered after it.
    ASSERT_TRUE(slow.waitForReply(afterJoin));
    const QList<QJsonObject> replies = slow.events("phx_reply");
    ASSERT_EQ(replies.size(), 2);
    EXPECT_EQ(replies[0].value("ref").toString(), joinRef);
    EXPECT_EQ(replies[1].value("ref").toString(), afterJoin);
}

TEST(HostileSockets, BothProtocolVersionsCarryWhatTheOfficialClientReads) {
    BackendClient backend;
    const auto user = backend.signUp("Proto");
    const QString room = "room-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QJsonObject config{{"broadcast", QJsonObject{{"self", true}, {"ack", true}}},
                             {"postgres_changes", QJsonArray{QJsonObject{
                                                      {"event", "INSERT"}, {"schema", "public"}, {"table", "devserver_test_feed"},
                                                      {"filter", "owner_id=eq." + user.id}}}}};
    test::RealtimeSocket v2(backend, {}, "2.0.0"), v1(backend, {}, "1.0.0");
    ASSERT_TRUE(v2.open());
    ASSERT_TRUE(v1.open());
    ASSERT_EQ(v2.join(room, config, user.accessToken).value("status"), "ok");
    ASSERT_EQ(v1.join(room, config, user.accessToken).value("status"), "ok");
    EXPECT_TRUE(v2.waitForReply(v2.send("phoenix", "heartbeat")));

    // A broadcast pushed in the binary form reaches both, each in its own form.
    const QByteArray topic = ("realtime:" + room).toUtf8(), joinRef = "1", ref = "99", event = "ping";
    const QByteArray payload = R"({"n":7})";
    QByteArray frame;
    frame.append(char(3)).append(char(joinRef.size())).append(char(ref.size())).append(char(topic.size()))
        .append(char(event.size())).append(char(0)).append(char(1));
    frame.append(joinRef).append(ref).append(topic).append(event).append(payload);
    v2.sendBinary(frame);
    EXPECT_TRUE(v2.waitForReply("99"));
    const auto binary = v2.waitFor([](const QJsonObject& m) { return m.value("binary").toBool(); });
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->value("topic").toString(), QString::fromUtf8(topic));
    EXPECT_EQ(binary->value("payload").toObject().value("payload").toObject().value("n").toInt(), 7);
    const auto plain = v1.waitFor([](const QJsonObject& m) { return m.value("event") == "broadcast"; });
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->value("payload").toObject().value("event").toString(), "ping");

    // A change carries every field the official client's decoder reads, in both forms.
    const auto inserted = backend.send("POST", "/rest/v1/devserver_test_feed", json({{"body", "hello"}}), {}, user.accessToken);
    ASSERT_EQ(inserted.status, 201) << inserted.body.toStdString();
    for (auto* socket : {&v2, &v1}) {
        const auto change = socket->waitFor([](const QJsonObject& m) { return m.value("event") == "postgres_changes"; });
        ASSERT_TRUE(change);
        const QJsonObject data = test::changeData(*change);
        for (const char* field : {"columns", "commit_timestamp", "errors", "schema", "table", "type", "record"}) {
            EXPECT_TRUE(data.contains(field)) << field;
        }
        EXPECT_EQ(data.value("type").toString(), "INSERT");
        EXPECT_EQ(data.value("record").toObject().value("body").toString(), "hello");
        EXPECT_TRUE(data.value("columns").toArray().contains(QJsonObject{{"name", "id"}, {"type", "int8"}}));
    }
    EXPECT_TRUE(v2.isOpen());

    // An unknown version is refused at the door.
    test::RealtimeSocket v3(backend, {}, "3.0.0");
    EXPECT_FALSE(v3.open() && !v3.waitForClose(3000));
}

}  // namespace
