#include "velm_chat/providers/account_call_backend.h"

#include "supabase/supabase_client.h"
#include "velm_chat/services/call/call_records.h"
#include "velm_chat/services/call/call_signal_transport.h"
#include "velm_chat/services/call/call_signaling_service.h"
#include "velm_chat/services/call/turn_credentials_service.h"
#include "velm_chat/services/friendship/block_service.h"
#include "velm_chat/services/call/default_peer_connection.h"

namespace velm::chat {

namespace {

std::optional<QString> signedInUserId(const supabase::SupabaseClient& client) {
    const std::optional<supabase::AuthUser> user = client.auth().currentUser();
    if (!user || user->id.isEmpty()) return std::nullopt;
    return user->id;
}

QCoro::Task<QString> placeCallOn(supabase::SupabaseClient* client, QString conversationId, QString calleeId,
                                 QString sdpOffer) {
    const QJsonObject args{{"p_conversation_id", conversationId}, {"p_callee_id", calleeId}, {"p_sdp_offer", sdpOffer}};
    const QJsonValue id = co_await client->rpc(QStringLiteral("place_call"), args);
    co_return id.toString();
}

QCoro::Task<std::optional<QJsonObject>> readCallOn(supabase::SupabaseClient* client, QString callId) {
    auto query = client->from(QStringLiteral("calls"))
                     .select(QStringLiteral("id, conversation_id, caller_id, callee_id, status, expires_at, ended_at"));
    query.eq(QStringLiteral("id"), callId).maybeSingle();
    const QJsonValue row = co_await query.execute();
    if (!row.isObject()) co_return std::nullopt;
    co_return row.toObject();
}

QCoro::Task<> updateCallOn(supabase::SupabaseClient* client, QString callId, QJsonObject columns) {
    auto query = client->from(QStringLiteral("calls")).update(columns);
    query.eq(QStringLiteral("id"), callId);
    co_await query.execute();
}

QCoro::Task<std::optional<QJsonObject>> readProfileOn(supabase::SupabaseClient* client, QString userId) {
    auto query = client->from(QStringLiteral("profiles")).select(QStringLiteral("display_name, avatar_url"));
    query.eq(QStringLiteral("id"), userId).maybeSingle();
    const QJsonValue row = co_await query.execute();
    if (!row.isObject()) co_return std::nullopt;
    co_return row.toObject();
}

// Holds the records' owner for as long as its write runs.
QCoro::Task<> writeBoundRecord(std::shared_ptr<CallRecords> records, Call call, QString status, QString me) {
    co_await records->writeLive(std::move(call), std::move(status), std::move(me));
}

// Holds the records for as long as their backfill runs.
QCoro::Task<QStringList> backfillHeld(std::shared_ptr<CallRecords> records, QString me) {
    QStringList seen = co_await records->backfill(std::move(me));
    co_return seen;
}

}  // namespace

CallBackend accountCallBackend(supabase::SupabaseClient& client) {
    supabase::SupabaseClient* c = &client;
    CallBackend backend;
    backend.currentUserId = [c] { return signedInUserId(*c); };
    backend.placeCall = [c](QString conversationId, QString calleeId, QString sdpOffer) {
        return placeCallOn(c, std::move(conversationId), std::move(calleeId), std::move(sdpOffer));
    };
    backend.readCall = [c](QString callId) { return readCallOn(c, std::move(callId)); };
    backend.updateCall = [c](QString callId, QJsonObject columns) {
        return updateCallOn(c, std::move(callId), std::move(columns));
    };
    backend.isCallsBlocked = [](QString userId) { return BlockService::isCallsBlockedCached(userId); };
    backend.fetchProfile = [c](QString userId) { return readProfileOn(c, std::move(userId)); };
    // What the call's own media opens, not what the voice recorder would.
    backend.microphoneAvailable = &defaultCallAudioOpens;
    backend.bindRecords = [c]() -> CallBackend::RecordCall {
        auto records = std::make_shared<CallRecords>(CallRecords::overSession());
        const QString me = signedInUserId(*c).value_or(QString());
        return [records, me](Call call, QString status) { return writeBoundRecord(records, std::move(call), std::move(status), me); };
    };
    backend.backfillRecords = [c]() {
        return backfillHeld(std::make_shared<CallRecords>(CallRecords::overSession()),
                            signedInUserId(*c).value_or(QString()));
    };
    return backend;
}

CallServiceHolder::Parts makeAccountCallService(supabase::SupabaseClient& client, CallPeerConnectionFactory peers) {
    CallServiceHolder::Parts parts;
    parts.signaling = std::make_unique<CallSignalingService>(makeBackendCallSignalTransport(client));
    auto turn = std::make_shared<TurnCredentialsService>(TurnCredentialsService::overBackend());
    parts.engine = std::make_unique<CallService>(parts.signaling.get(), accountCallBackend(client), std::move(turn),
                                                 std::move(peers));
    return parts;
}

}  // namespace velm::chat
