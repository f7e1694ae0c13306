#include "velm_chat/services/call/call_signaling_service.h"

#include "tests/support/fake_clock.h"
#include "tests/support/fake_connectivity.h"
#include "tests/support/log_capture.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/services/call/fake_call_transport.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace velm;
using namespace velm::chat;
using velm::test::FakeCallTransport;

namespace {

QJsonObject ringing(const QString& callId, const QString& sigId = {}) {
    QJsonObject o{{"signalType", "call:ringing"}, {"callId", callId}};
    if (!sigId.isEmpty()) o.insert("sigId", sigId);
    return o;
}

class CallSignaling : public ::testing::Test {
protected:
    CallSignaling() {
        auto t = std::make_unique<FakeCallTransport>();
        transport = t.get();
        service = std::make_unique<CallSignalingService>(std::move(t));
        QObject::connect(service.get(), &CallSignalingService::signalReceived,
                         [this](CallSignalPtr s) { received << s->callId(); });
    }
    void connectAs(const QString& user) {
        test::runTask(service->connect(user), &time.clock);
        time.clock.flush();
    }

    test::TempDir dir;
    test::LogCapture logs;
    test::FakeClockScope time;
    test::FakeConnectivity connectivity{{"wifi"}};
    FakeCallTransport* transport = nullptr;
    std::unique_ptr<CallSignalingService> service;
    QStringList received;
};

TEST_F(CallSignaling, ListensOnThePrivateInboxAndCollapsesDeliveriesOfOneSend) {
    connectAs("me");
    EXPECT_EQ(transport->openedTopics, QStringList{"call:me"});
    int joins = 0;
    QObject::connect(service.get(), &CallSignalingService::onConnected, [&](bool) { ++joins; });
    transport->join();
    EXPECT_EQ(joins, 1);
    EXPECT_TRUE(service->inboxLive());

    // Over the broadcast and then the table: once. Without a send id: every time.
    transport->deliver(ringing("c1", "s1"));
    transport->addRow(1, ringing("c1", "s1"));
    transport->deliver(ringing("c2"));
    transport->deliver(ringing("c2"));
    service->startPolling();
    time.clock.flush();
    EXPECT_EQ(received, (QStringList{"c1", "c2", "c2"}));
    EXPECT_TRUE(logs.contains("dropped duplicate delivery via poll id=1"));

    // The 257th distinct id makes the oldest forgettable.
    received.clear();
    for (int i = 0; i < CallSignalingService::kSeenSendIds; ++i) transport->deliver(ringing("n", QString("x%1").arg(i)));
    transport->deliver(ringing("again", "s1"));
    transport->deliver(ringing("dup", "x1"));
    EXPECT_EQ(received.size(), CallSignalingService::kSeenSendIds + 1);
    EXPECT_EQ(received.last(), "again");
}

TEST_F(CallSignaling, MalformedDeliveriesAreDroppedAndLoggedWithoutDescriptionsOrCandidates) {
    connectAs("me");
    transport->deliver(QJsonObject{{"signalType", "call:offer"}, {"callId", "c"}, {"sdp", 5},
                                   {"candidate", "candidate:1 1 udp 1 192.168.7.7 9 typ host"},
                                   {"nested", QJsonObject{{"sdp", "a=ice-pwd:hunter2"}}}});
    transport->deliver(QJsonObject{{"signalType", "call:ringing"}, {"callId", 7}});
    transport->deliver(ringing("ok"));
    EXPECT_EQ(received, QStringList{"ok"});
    EXPECT_TRUE(logs.contains("CALL_SIG: dropped malformed signal: "));
    EXPECT_TRUE(logs.contains("CALL_SIG: payload parse error: "));
    EXPECT_FALSE(logs.contains("hunter2"));
    EXPECT_FALSE(logs.contains("192.168.7.7"));
}

TEST_F(CallSignaling, ASendCountsWhenEitherPathTookIt) {
    auto sendHangup = [](CallSignalingService* s) -> QCoro::Task<QString> {
        try {
            co_await s->sendToPeer("peer", std::make_shared<CallHangupSignal>("c1", "caller_hangup"));
            co_return QString();
        } catch (const std::exception& e) {
            co_return QString::fromUtf8(e.what());
        }
    };
    auto send = [&] { return test::runTask(sendHangup(service.get()), &time.clock); };
    // Before connect the table path has no sender.
    transport->broadcastFails = true;
    EXPECT_EQ(send(), "CALL_SIG send failed on both paths: broadcast=refused rest=CALL_SIG: REST send without _userId");

    connectAs("me");
    EXPECT_EQ(send(), "");
    ASSERT_EQ(transport->inserts.size(), 1);
    const QJsonObject row = transport->inserts.first();
    EXPECT_EQ(row["from_user_id"], "me");
    EXPECT_EQ(row["to_user_id"], "peer");
    EXPECT_EQ(row["call_id"], "c1");
    EXPECT_EQ(row["signal_type"], "call:hangup");
    EXPECT_FALSE(row["payload"].toObject()["sigId"].toString().isEmpty());

    transport->broadcastFails = false;
    transport->insertFails = true;
    EXPECT_EQ(send(), "");
    ASSERT_EQ(transport->broadcasts.size(), 1);
    EXPECT_EQ(transport->broadcasts.first().first, "call:peer");
    transport->broadcastFails = true;
    EXPECT_EQ(send(), "CALL_SIG send failed on both paths: broadcast=refused rest=offline");
    // A broadcast the server answered otherwise than ok still counts, with a warning.
    transport->broadcastFails = false;
    transport->broadcastReply = "error";
    EXPECT_EQ(send(), "");
    EXPECT_TRUE(logs.contains("CALL_SIG: >>> call:hangup broadcast returned error"));
}

TEST_F(CallSignaling, OwnAccountSignalsWaitForTheInboxAndGiveUpAfterTwentySeconds) {
    connectAs("me");
    bool done = false;
    auto sending = [](CallSignalingService* s, bool* finished) -> QCoro::Task<> {
        co_await s->sendToOwnAccount(std::make_shared<CallHandledElsewhereSignal>("c1", "dev", "answered"));
        *finished = true;
    };
    auto task = sending(service.get(), &done);
    time.clock.advance(1000);
    EXPECT_FALSE(done);
    transport->join();
    time.clock.advance(300);
    EXPECT_TRUE(done);
    ASSERT_EQ(transport->inboxSends.size(), 1);
    EXPECT_EQ(transport->inboxSends.first()["action"], "answered");
    EXPECT_TRUE(logs.contains("to own account OK (after waiting for the socket)"));

    transport->joined = false;
    done = false;
    auto lost = sending(service.get(), &done);
    time.clock.advance(19000);
    EXPECT_FALSE(done);
    time.clock.advance(1500);
    EXPECT_TRUE(done);
    EXPECT_TRUE(logs.contains("to own account NOT delivered within 20s"));
}

TEST_F(CallSignaling, ThePollerStartsAfterTheRowsAlreadyThereAndSkipsRowsThatAreNoObjects) {
    transport->addRow(4, ringing("old"));
    connectAs("me");
    EXPECT_EQ(service->pollCursor(), 4);
    transport->addRow(5, QString("not an object"));
    transport->addRow(6, ringing("new"));
    service->startPolling();
    time.clock.flush();
    EXPECT_EQ(received, QStringList{"new"});
    EXPECT_EQ(service->pollCursor(), 6);
    const int polls = transport->polls;
    time.clock.advance(CallSignalingService::kPollIntervalMs * 3);
    EXPECT_EQ(transport->polls, polls + 3);
    service->stopPolling();
    time.clock.advance(CallSignalingService::kPollIntervalMs * 3);
    EXPECT_EQ(transport->polls, polls + 3);
}

// A call placed once the service is connected finds its answer in the table however long
// the server took to name its newest row: the cursor never starts past a later row.
TEST_F(CallSignaling, ARowWrittenAfterTheConnectionIsPolledHoweverSlowTheCursorsSeed) {
    transport->addRow(4, ringing("old"));
    transport->latestDelayMs = 1500;
    test::runTask(service->connect("me"), &time.clock, 1);
    EXPECT_EQ(service->pollCursor(), 4);
    transport->addRow(5, ringing("answer"));
    service->startPolling();
    time.clock.advance(2000);
    EXPECT_EQ(received, QStringList{"answer"});
    EXPECT_EQ(service->pollCursor(), 5);
}

// The server vouches for a row's call_id and sender, not for its payload: a row counts only
// when its payload names the row's call, and it carries its sender along.
TEST_F(CallSignaling, ATableRowCountsOnlyWhenItsPayloadNamesItsCall) {
    QStringList senders;
    QObject::connect(service.get(), &CallSignalingService::signalReceived,
                     [&](CallSignalPtr, const QString& sender) { senders << sender; });
    connectAs("me");
    QJsonObject noCallId = ringing("c1");
    noCallId.remove("callId");
    struct Case {
        const char* name;
        QJsonObject payload;
        QString from;
        std::optional<QString> rowCallId;
    };
    const Case refused[] = {
        {"another call's row", ringing("c1", "s1"), "third", QString("c9")},
        {"a row of no call", ringing("c1"), "peer", QString()},
        {"a payload naming no call", noCallId, "peer", QString("c1")},
        {"a row of no sender", ringing("c1"), "", std::nullopt},
    };
    qint64 id = 0;
    for (const auto& c : refused) transport->addRow(++id, c.payload, c.from, c.rowCallId);
    transport->addRow(++id, ringing("c1", "s1"), "peer");
    service->startPolling();
    time.clock.flush();
    EXPECT_EQ(received, QStringList{"c1"}) << "the refused row did not use up its send id";
    EXPECT_EQ(senders, QStringList{"peer"});
    EXPECT_EQ(service->pollCursor(), id);
    EXPECT_TRUE(logs.contains("CALL_SIG: <<< dropped poll id=1 (call:ringing): its call_id c9 is not its payload's callId"));
    EXPECT_TRUE(logs.contains("CALL_SIG: <<< dropped poll id=4 (call:ringing): the row names no sender"));

    // Over the inbox the server admits only the account and the call's party: no sender.
    transport->deliver(ringing("c2"));
    EXPECT_EQ(senders, (QStringList{"peer", ""}));

    // A row whose handling fails (logged at debug level) does not stop the rows after it.
    QObject::connect(service.get(), &CallSignalingService::signalReceived, [](CallSignalPtr s) {
        if (s->callId() == "bad") throw std::runtime_error("unreadable");
    });
    transport->addRow(++id, ringing("bad"), "peer", QString("bad"));
    transport->addRow(++id, ringing("c3"), "peer", QString("c3"));
    time.clock.advance(CallSignalingService::kPollIntervalMs);
    EXPECT_TRUE(received.contains("c3"));
    EXPECT_EQ(service->pollCursor(), id);
}

TEST_F(CallSignaling, TheInboxReconnectsWithAGrowingDelayAndOnATransportChange) {
    const qint64 expected[] = {2000, 4000, 6000, 28000, 30000, 30000};
    const int attempts[] = {1, 2, 3, 14, 15, 40};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(CallSignalingService::reconnectDelayMs(attempts[i]), expected[i]);

    connectAs("me");
    transport->fail();
    EXPECT_EQ(service->reconnectAttempts(), 1);
    time.clock.advance(1999);
    EXPECT_EQ(transport->opens, 1);
    time.clock.advance(1);
    EXPECT_EQ(transport->opens, 2);
    transport->fail();
    time.clock.advance(4000);
    EXPECT_EQ(transport->opens, 3);
    transport->join();
    EXPECT_EQ(service->reconnectAttempts(), 0);

    // The platform's changes: the first list is only remembered, losing every transport
    // never kicks, a changed set kicks at once, and a second kick within 5 s is debounced.
    connectivity.deliver({"wifi"});
    connectivity.deliver({"none"});
    time.clock.flush();
    EXPECT_EQ(transport->opens, 3);
    connectivity.deliver({"ethernet"});
    time.clock.flush();
    EXPECT_EQ(transport->opens, 4);
    time.clock.advance(3000);
    connectivity.deliver({"wifi"});
    time.clock.flush();
    EXPECT_EQ(transport->opens, 4);
    EXPECT_TRUE(logs.contains("CALL_SIG: transport kick debounced"));

    // The watchdog re-arms recovery once the join has hung past its grace.
    transport->joined = false;
    transport->statusHandler(supabase::ChannelStatus::timedOut, std::nullopt);
    time.clock.advance(2000);
    const int opens = transport->opens;
    time.clock.advance(CallSignalingService::kWatchdogMs * 2);
    EXPECT_GT(transport->opens, opens);
}

TEST_F(CallSignaling, DisconnectClosesTheInboxAndStopsServingTheAccount) {
    connectAs("me");
    transport->join();
    service->startPolling();
    test::runTask(service->disconnect(), &time.clock);
    EXPECT_EQ(transport->closes, 1);
    EXPECT_FALSE(service->inboxLive());
    EXPECT_EQ(service->userId(), std::nullopt);
    const int polls = transport->polls;
    time.clock.advance(CallSignalingService::kWatchdogMs * 3);
    EXPECT_EQ(transport->polls, polls);
    EXPECT_EQ(transport->opens, 1);
    // A late status of the closed inbox changes nothing.
    transport->statusHandler(supabase::ChannelStatus::subscribed, std::nullopt);
    EXPECT_FALSE(service->inboxLive());
    connectAs("other");
    EXPECT_EQ(transport->openedTopics.last(), "call:other");
}

}  // namespace
