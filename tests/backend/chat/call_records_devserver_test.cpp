// The local call records through the local backend: the side that ended a call records it
// with its preview and its stamp, the other side's backfill records it once, an account
// that had no part in the call finds nothing to record, and a sign-out during a call ends
// its row and keeps its record in the account it belonged to.
#include "tests/backend/chat/placed_call.h"
#include "tests/backend/chat/signed_in_thread.h"
#include "tests/backend/http/backend_client.h"
#include "tests/support/event_wait.h"
#include "tests/support/json_text.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/services/call/fake_peer_connection.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/providers/account_call_backend.h"
#include "velm_chat/services/call/call_records.h"
#include "velm_chat/services/call/call_signal_transport.h"
#include "velm_chat/services/call/call_signaling_service.h"
#include "velm_chat/services/call/turn_credentials_service.h"
#include "velm_chat/services/data/database_service.h"

#include <QDateTime>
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

class CallRecordsOnDevserver : public ::testing::Test {
protected:
    QJsonObject row(const BackendUser& as, const QString& callId) {
        const auto answer = backend.send("GET", "/rest/v1/calls?id=eq." + callId, {}, {}, as.accessToken);
        return answer.json.toArray().isEmpty() ? QJsonObject{} : answer.json.toArray()[0].toObject();
    }
    std::optional<chat::Message> record(const QString& callId) {
        return chat::ChatSession::requireDb().getMessageById(callId);
    }

    test::TempDir dir;
    BackendClient backend;
};

TEST_F(CallRecordsOnDevserver, EachSideRecordsTheCallOnceAndOnlyItsParties) {
    const test::PlacedCall placed(backend, "Cr");
    ASSERT_FALSE(placed.callId.isEmpty());
    const BackendUser& caller = placed.caller;
    const BackendUser& callee = placed.callee;
    const QString& conversation = placed.conversation;
    const QString& callId = placed.callId;
    const BackendUser hostile = backend.signUp("CrH");

    const QDateTime connectedAt = QDateTime::currentDateTimeUtc().addSecs(-70);
    const QDateTime endedAt = connectedAt.addSecs(65);
    {
        // The caller hung up a call of 65 s: the engine wrote the row, then its record.
        test::SignedInThread device(backend, caller);
        const QJsonObject columns{{"status", "ended"},
                                  {"end_reason", "caller_hangup"},
                                  {"connected_at", connectedAt.toString(Qt::ISODateWithMs)},
                                  {"ended_at", endedAt.toString(Qt::ISODateWithMs)}};
        ASSERT_EQ(backend.send("PATCH", "/rest/v1/calls?id=eq." + callId, json(columns), {}, caller.accessToken).status / 100, 2);
        chat::Call call;
        call.id = callId;
        call.conversationId = conversation;
        call.peerId = callee.id;
        call.direction = chat::CallDirection::outgoing;
        call.connectedAt = connectedAt;
        call.endedAt = endedAt;
        test::runTask(chat::CallRecords::overSession().writeLive(call, "ended", caller.id));
        const std::optional<chat::Message> mine = record(callId);
        ASSERT_TRUE(mine);
        EXPECT_EQ(*mine->content, QStringLiteral(R"({"k":"call","kind":"audio","status":"ended","caller_id":")") +
                                      caller.id + R"(","callee_id":")" + callee.id + R"(","call_id":")" + callId +
                                      R"(","duration_secs":65})");
        const std::optional<chat::Chat> chat = chat::ChatSession::requireDb().getChatById(conversation);
        ASSERT_TRUE(chat);
        EXPECT_EQ(chat->lastMessageText.value_or(QString()), QString::fromUtf8("Outgoing voice call · 1:05"));
        EXPECT_FALSE(row(caller, callId)["caller_recorded_at"].isNull());
        EXPECT_TRUE(row(caller, callId)["callee_recorded_at"].isNull());
    }
    {
        // The third account sees no row to record, and cannot stamp one.
        test::SignedInThread device(backend, hostile);
        test::runTask(chat::CallRecords::overSession().backfill(hostile.id));
        EXPECT_FALSE(record(callId));
        backend.send("PATCH", "/rest/v1/calls?id=eq." + callId,
                     json({{"callee_recorded_at", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)}}), {},
                     hostile.accessToken);
        EXPECT_TRUE(row(callee, callId)["callee_recorded_at"].isNull());
    }
    {
        // The callee was not following: its backfill (the engine's, whose records go before it
        // ends) records the call once, with its length.
        test::SignedInThread device(backend, callee);
        test::runTask(chat::accountCallBackend(supabase::SupabaseClient::instance()).backfillRecords());
        const std::optional<chat::Message> theirs = record(callId);
        ASSERT_TRUE(theirs);
        EXPECT_EQ(theirs->senderId, caller.id);
        EXPECT_TRUE(theirs->content->contains(R"("status":"ended")"));
        EXPECT_TRUE(theirs->content->contains(R"("duration_secs":65)"));
        EXPECT_FALSE(row(callee, callId)["callee_recorded_at"].isNull());
        test::runTask(chat::CallRecords::overSession().backfill(callee.id));
        EXPECT_EQ(chat::DatabaseService::instance().clearLocalCallHistory(), 1) << "one record, however often it runs";
    }
}

TEST_F(CallRecordsOnDevserver, ASignOutDuringACallEndsItsRowAndKeepsItsRecordInItsAccountOnly) {
    const BackendUser caller = backend.signUp("CsoA");
    const BackendUser callee = backend.signUp("CsoB");
    const BackendUser next = backend.signUp("CsoN");
    const QString conversation = test::befriend(backend, caller, callee);
    QString callId;
    {
        test::SignedInThread device(backend, caller);
        supabase::SupabaseClient& client = supabase::SupabaseClient::instance();
        // The call's media is a stand-in: its microphone and speaker open.
        chat::CallBackend calls = chat::accountCallBackend(client);
        calls.microphoneAvailable = []() -> QCoro::Task<bool> { co_return true; };
        chat::CallSignalingService signaling(chat::makeBackendCallSignalTransport(client));
        auto turn = std::make_shared<chat::TurnCredentialsService>(
            []() -> QCoro::Task<QJsonArray> { co_return QJsonArray{}; }, std::nullopt);
        test::FakePeerConnection* pc = nullptr;
        chat::CallService engine(&signaling, calls, turn, [&pc] {
            auto made = std::make_unique<test::FakePeerConnection>();
            pc = made.get();
            return std::unique_ptr<chat::CallPeerConnection>(std::move(made));
        });
        test::runTask(engine.initialize());
        callId = test::runTask(engine.startCall(conversation, callee.id, "B", {})).id;
        // The callee answers on the caller's inbox; the connection comes up.
        const QJsonObject answer = chat::CallAnswerSignal(callId, "v=0 answer").toJson();
        const QJsonObject message{{"topic", "call:" + caller.id}, {"event", "signal"}, {"private", true}, {"payload", answer}};
        const QJsonObject row{{"call_id", callId}, {"from_user_id", callee.id}, {"to_user_id", caller.id},
                              {"signal_type", "call:answer"}, {"payload", answer}};
        EXPECT_EQ(backend.send("POST", "/realtime/v1/api/broadcast", json({{"messages", QJsonArray{message}}}), {},
                               callee.accessToken).status, 202);
        EXPECT_EQ(backend.send("POST", "/rest/v1/call_signals", json(row), {}, callee.accessToken).status, 201);
        // The answer and the row's write go over real sockets: a loaded machine takes its time.
        ASSERT_TRUE(test::waitUntil(
            [&] { return engine.currentCall() && engine.currentCall()->state == chat::CallState::connecting; }, 30000));
        Q_EMIT pc->connectionStateChanged(chat::PeerConnectionState::connected);
        ASSERT_TRUE(test::waitUntil(
            [&] { return engine.currentCall() && engine.currentCall()->state == chat::CallState::connected; }, 30000));
        // Written after the row's "connecting", which it must not be overtaken by.
        ASSERT_TRUE(test::waitUntil([&] { return this->row(caller, callId)["status"] == "connected"; }, 30000));

        test::runTask(engine.dispose());
        const QJsonObject ended = this->row(caller, callId);
        EXPECT_EQ(ended["status"], "ended");
        EXPECT_EQ(ended["end_reason"], "caller_hangup");
        EXPECT_FALSE(ended["caller_recorded_at"].isNull());
        ASSERT_TRUE(record(callId));

        // A record bound to this account and written once another account is signed in
        // lands nowhere.
        const chat::CallBackend::RecordCall late = chat::accountCallBackend(client).bindRecords();
        test::runTask(chat::ChatSession::uninstall());
        test::runTask(chat::ChatSession::install(chat::AccountId(next.id), chat::SessionOwner::host));
        chat::Call other;
        other.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        other.conversationId = conversation;
        other.peerId = callee.id;
        test::runTask(late(other, "missed"));
        EXPECT_FALSE(record(other.id));
        EXPECT_FALSE(record(callId));
    }
    {
        test::SignedInThread again(backend, caller);
        EXPECT_TRUE(record(callId)) << "kept in the first account's database";
    }
}

}  // namespace
