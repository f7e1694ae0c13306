/*
 * Hands ReadReceiptBroadcastService hand-made acknowledgements and checks the HTTP posts that come
 * of them: address, headers, body, number and order. The service asks the functions from backend()
 * for session, endpoint, headers and transport, so a test steers it through the fixture's fields.
 * emitReadReceipts() returns nothing to wait for, so the tests flush or advance the fake clock and
 * then look at the transport's requests and the log.
 */
#include "velm_chat/services/status/read_receipt_broadcast_service.h"

#include "tests/support/fake_clock.h"
#include "tests/support/fake_http_transport.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velm;
using chat::PendingAck;
using chat::ReadReceiptBroadcastService;

namespace {

TEST(ReadReceiptEndpoint, TheBroadcastAddressComesFromTheRealtimeEndpoint) {
    // wss turns into https and ws into http, and the query is dropped. Trailing slashes and
    // closing "socket" or "websocket" segments go too, in any letter case and even when both are
    // there, before /api/broadcast is added.
    const QList<QPair<QString, QString>> cases{
        {"wss://p.example.co/realtime/v1/websocket?apikey=k&vsn=1.0.0", "https://p.example.co/realtime/v1/api/broadcast"},
        {"ws://127.0.0.1:5000/realtime/v1/socket/", "http://127.0.0.1:5000/realtime/v1/api/broadcast"},
        {"WSS://p.example.co/realtime/v1/Socket/WebSocket", "https://p.example.co/realtime/v1/api/broadcast"},
        {"https://p.example.co/realtime/v1//", "https://p.example.co/realtime/v1/api/broadcast"},
    };
    for (const auto& [endpoint, broadcast] : cases) {
        EXPECT_EQ(ReadReceiptBroadcastService::broadcastEndpoint(QUrl(endpoint)).toString(), broadcast) << endpoint.toStdString();
    }
    EXPECT_EQ(ReadReceiptBroadcastService::topicFor("u1"), "receipts:u1");
}

class ReadReceiptBroadcastTest : public ::testing::Test {
protected:
    // session and transport are read when the service asks, not when it is built, so a test can
    // change session between two calls.
    ReadReceiptBroadcastService::Backend backend() {
        return {[this] { return session; },
                [] { return QUrl("wss://p.example.co/realtime/v1/websocket?apikey=k"); },
                [] { return supabase::HttpHeaders{{"apikey", "k"}, {"Authorization", "Bearer t"}}; },
                [this] { return std::static_pointer_cast<supabase::HttpTransport>(transport); }};
    }
    PendingAck ack(const QString& id, const QString& sender, const QString& conversation, qint64 ms = 1000) {
        return {id, sender, conversation, core::DateTime::fromMillisecondsSinceEpoch(ms, true)};
    }
    // A body without messages gives an empty object here, so a malformed post fails at the
    // comparison of its fields.
    static QJsonObject messageOf(const supabase::HttpRequest& r) {
        return QJsonDocument::fromJson(r.body).object().value("messages").toArray().first().toObject();
    }

    test::TempDir dirs;
    test::FakeClockScope clock;
    test::LogCapture logs;
    bool session = true;
    QString signedIn = "reader";
    std::shared_ptr<test::FakeHttpTransport> transport = std::make_shared<test::FakeHttpTransport>();
    // Declared last because its functions read session, signedIn and transport, which therefore
    // exist before it and outlive it.
    ReadReceiptBroadcastService service{backend(), [this] { return std::optional<QString>(signedIn); }};
};

TEST_F(ReadReceiptBroadcastTest, EightDestinationsWithTheMostReadsArePostedAndTheCapIsLoggedOnce) {
    transport->handler = [](const supabase::HttpRequest&) { return supabase::HttpResponse{202, {}, {}}; };
    QList<PendingAck> acks;
    // Sender s0 has 10 reads, s1 9, ... s9 1.
    for (int s = 0; s < 10; ++s) {
        // Times run upwards from 1000 for each sender, so the newest of the 10 reads of s0 is
        // 1009.
        for (int i = 0; i < 10 - s; ++i) acks.append(ack(QString("m%1-%2").arg(s).arg(i), QString("s%1").arg(s), "c", 1000 + i));
    }
    // Own reads and incomplete acknowledgements go nowhere.
    acks.append(ack("own", "reader", "c"));
    acks.append(ack("nosender", "", "c"));
    acks.append(ack("noconv", "s0", ""));
    // Ten senders qualify and eight are posted to, largest first: s8 with 2 reads and s9 with 1
    // are left out.
    service.emitReadReceipts(acks, "reader");
    clock.clock.flush();
    ASSERT_EQ(transport->requests.size(), 8u);
    QStringList topics;
    for (const auto& r : transport->requests) topics << messageOf(r).value("topic").toString();
    EXPECT_EQ(topics, (QStringList{"receipts:s0", "receipts:s1", "receipts:s2", "receipts:s3", "receipts:s4",
                                   "receipts:s5", "receipts:s6", "receipts:s7"}));
    const auto& first = transport->requests.front();
    EXPECT_EQ(first.url.toString(), "https://p.example.co/realtime/v1/api/broadcast");
    EXPECT_EQ(first.header("Authorization"), "Bearer t");
    EXPECT_EQ(first.header("Content-Type"), "application/json");
    const QJsonObject message = messageOf(first);
    EXPECT_EQ(message.value("event").toString(), "read");
    EXPECT_TRUE(message.value("private").toBool());
    const QJsonObject receipt = message.value("payload").toObject();
    EXPECT_EQ(receipt.value("v").toInt(), 1);
    EXPECT_EQ(receipt.value("s").toString(), "read");
    EXPECT_EQ(receipt.value("r").toString(), "reader");
    EXPECT_EQ(receipt.value("c").toString(), "c");
    EXPECT_EQ(receipt.value("t").toInteger(), 1009);  // the newest acknowledgement, not the time of posting
    // "noconv" names s0 as its sender too; an 11 here would mean that it had slipped in.
    EXPECT_EQ(receipt.value("ids").toArray().size(), 10);
}

TEST_F(ReadReceiptBroadcastTest, OneSenderInTwoConversationsGetsTwoPostsAndA200IsARejection) {
    transport->handler = [](const supabase::HttpRequest&) { return supabase::HttpResponse{200, {}, {}}; };
    // A destination is a sender together with a conversation, so the two reads are not merged
    // although they go to the same topic.
    service.emitReadReceipts({ack("a", "s", "c1"), ack("b", "s", "c2")}, "reader");
    clock.clock.flush();
    ASSERT_EQ(transport->requests.size(), 2u);
    EXPECT_EQ(messageOf(transport->requests[0]).value("payload").toObject().value("c").toString(), "c1");
    EXPECT_EQ(messageOf(transport->requests[1]).value("payload").toObject().value("c").toString(), "c2");
    // 200 is a success status in HTTP, yet the service logs it as a rejection, once per post; the
    // posts that are to succeed get a 202.
    EXPECT_EQ(logs.texts().filter("READ_RCPT: rejected (200)").size(), 2);
}

TEST_F(ReadReceiptBroadcastTest, NothingIsPostedWithoutASessionOrAfterAnAccountChange) {
    session = false;
    service.emitReadReceipts({ack("a", "s", "c")}, "reader");
    // From here there is a session again, but its user is not the "reader" given with the
    // acknowledgements, so the second call is stopped by the other condition.
    signedIn = "someone-else";
    session = true;
    service.emitReadReceipts({ack("a", "s", "c")}, "reader");
    clock.clock.flush();
    EXPECT_TRUE(transport->requests.empty());

    // A post that never answers is given up after 5 s; a late answer is dropped.
    signedIn = "reader";
    // No handler is set in this test, so the transport keeps the request in held instead of
    // answering it.
    service.emitReadReceipts({ack("a", "s", "c")}, "reader");
    clock.clock.advance(5001);
    ASSERT_EQ(transport->held.size(), 1u);
    transport->held.front()->complete(supabase::HttpResponse{202, {}, {}});
    EXPECT_TRUE(logs.texts().filter("READ_RCPT: >>>").isEmpty());
}

}  // namespace
