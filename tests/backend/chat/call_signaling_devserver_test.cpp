// Call signalling through the local backend: the callee's inbox is its private topic, a
// signal of the live call arrives once over both paths, a third account can neither reach
// the inbox nor be reached with the call's signals, and a party of another live call
// cannot speak for this one.
#include "tests/backend/chat/placed_call.h"
#include "tests/backend/chat/signed_in_thread.h"
#include "tests/backend/http/backend_client.h"
#include "tests/support/event_wait.h"
#include "tests/support/json_text.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/services/call/call_signal_transport.h"
#include "velm_chat/services/call/call_signaling_service.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

using namespace velm;
using test::BackendClient;
using test::BackendUser;
using test::json;

namespace {

class CallSignalingOnDevserver : public ::testing::Test {
protected:
    // What the caller's device sends for one signal: the broadcast and the row.
    std::pair<int, int> sendAs(const BackendUser& from, const BackendUser& to, const QJsonObject& signal) {
        const QJsonObject message{{"topic", "call:" + to.id}, {"event", "signal"}, {"private", true}, {"payload", signal}};
        const int broadcast =
            backend.send("POST", "/realtime/v1/api/broadcast", json({{"messages", QJsonArray{message}}}), {}, from.accessToken)
                .status;
        const QJsonObject row{{"call_id", signal["callId"]}, {"from_user_id", from.id}, {"to_user_id", to.id},
                              {"signal_type", signal["signalType"]}, {"payload", signal}};
        const int rest = backend.send("POST", "/rest/v1/call_signals", json(row), {}, from.accessToken).status;
        return {broadcast, rest};
    }

    test::TempDir dir;
    BackendClient backend;
};

TEST_F(CallSignalingOnDevserver, TheLiveCallsSignalsArriveOnceAndAThirdAccountReachesNobody) {
    const test::PlacedCall placed(backend, "Cs");
    ASSERT_FALSE(placed.callId.isEmpty());
    const BackendUser& caller = placed.caller;
    const BackendUser& callee = placed.callee;
    const QString& callId = placed.callId;
    const BackendUser hostile = backend.signUp("CsH");

    test::SignedInThread device(backend, callee);
    chat::CallSignalingService signaling(chat::makeBackendCallSignalTransport(supabase::SupabaseClient::instance()));
    QStringList received;
    bool joined = false;
    QObject::connect(&signaling, &chat::CallSignalingService::signalReceived,
                     [&](chat::CallSignalPtr s) { received << s->signalType() + " " + s->callId(); });
    QObject::connect(&signaling, &chat::CallSignalingService::onConnected, [&](bool) { joined = true; });
    test::runTask(signaling.connect(callee.id));
    ASSERT_TRUE(test::waitUntil([&] { return joined; }));
    signaling.startPolling();

    // One send over both paths arrives once.
    const QJsonObject ringing{{"signalType", "call:ringing"}, {"callId", callId},
                              {"sigId", QUuid::createUuid().toString(QUuid::WithoutBraces)}};
    EXPECT_EQ(sendAs(caller, callee, ringing), std::make_pair(202, 201));
    ASSERT_TRUE(test::waitUntil([&] { return !received.isEmpty(); }));
    // The hostile account is refused on both paths, in its own name and in the caller's.
    QJsonObject forged{{"signalType", "call:hangup"}, {"callId", callId}, {"reason", "hangup"},
                       {"sigId", QUuid::createUuid().toString(QUuid::WithoutBraces)}};
    EXPECT_EQ(sendAs(hostile, callee, forged), std::make_pair(403, 403));
    const QJsonObject inCallersName{{"call_id", callId}, {"from_user_id", caller.id}, {"to_user_id", callee.id},
                                    {"signal_type", "call:hangup"}, {"payload", forged}};
    EXPECT_EQ(backend.send("POST", "/rest/v1/call_signals", json(inCallersName), {}, hostile.accessToken).status / 100, 4);
    // Two polls' worth of real time: the row of the first send does not come again, and
    // nothing of the hostile account comes at all.
    test::waitUntil([] { return false; }, 2000);
    EXPECT_EQ(received, QStringList{"call:ringing " + callId});

    // The callee's own sends: to the caller they pass, to the hostile account neither path does.
    test::runTask(signaling.sendToPeer(caller.id, std::make_shared<chat::CallAnswerSignal>(callId, "v=0 answer")));
    const auto rows = backend.send("GET", "/rest/v1/call_signals?call_id=eq." + callId + "&to_user_id=eq." + caller.id, {},
                                   {}, caller.accessToken);
    ASSERT_EQ(rows.json.toArray().size(), 1) << rows.body.toStdString();
    EXPECT_EQ(rows.json.toArray()[0].toObject()["from_user_id"], callee.id);
    EXPECT_EQ(rows.json.toArray()[0].toObject()["payload"].toObject()["sdp"], "v=0 answer");
    try {
        test::runTask(signaling.sendToPeer(hostile.id, std::make_shared<chat::CallAnswerSignal>(callId, "v=0 answer")));
        ADD_FAILURE() << "the hostile account was reached";
    } catch (const std::exception& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith("CALL_SIG send failed on both paths: broadcast=")) << e.what();
    }
    test::runTask(signaling.disconnect());
}

// The server lets the hostile account leave rows about its own live call with the callee;
// their payload may name the callee's other call. The client hears only what a row says
// about its own call.
TEST_F(CallSignalingOnDevserver, APartyOfAnotherLiveCallCannotSpeakForThisOne) {
    const test::PlacedCall placed(backend, "Cx");
    ASSERT_FALSE(placed.callId.isEmpty());
    const BackendUser& callee = placed.callee;
    const BackendUser hostile = backend.signUp("CxH");
    const QString hostileCall = test::placeCall(backend, hostile, callee, test::befriend(backend, hostile, callee));
    ASSERT_FALSE(hostileCall.isEmpty());

    test::SignedInThread device(backend, callee);
    chat::CallSignalingService signaling(chat::makeBackendCallSignalTransport(supabase::SupabaseClient::instance()));
    QStringList received;
    QObject::connect(&signaling, &chat::CallSignalingService::signalReceived,
                     [&](chat::CallSignalPtr s, const QString& sender) { received << s->signalType() + " " + s->callId() + " " + sender; });
    test::runTask(signaling.connect(callee.id));
    signaling.startPolling();

    const QJsonObject hangup{{"signalType", "call:hangup"}, {"callId", placed.callId}, {"reason", "hangup"}};
    const QJsonObject row{{"call_id", hostileCall}, {"from_user_id", hostile.id}, {"to_user_id", callee.id},
                          {"signal_type", "call:hangup"}, {"payload", hangup}};
    EXPECT_EQ(backend.send("POST", "/rest/v1/call_signals", json(row), {}, hostile.accessToken).status, 201);
    const QJsonObject ringing{{"signalType", "call:ringing"}, {"callId", hostileCall}};
    EXPECT_EQ(sendAs(hostile, callee, ringing), std::make_pair(202, 201));
    ASSERT_TRUE(test::waitUntil([&] { return received.contains("call:ringing " + hostileCall + " " + hostile.id); }));
    EXPECT_FALSE(received.join("\n").contains(placed.callId)) << received.join("\n").toStdString();
    test::runTask(signaling.disconnect());
}

}  // namespace
