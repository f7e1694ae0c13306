#include "velm_chat/providers/account_call_backend.h"

#include "core/async.h"
#include "core/clock.h"
#include "supabase/supabase_client.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/call/call_record_text.h"
#include "velm_chat/services/call/call_signal_transport.h"
#include "velm_chat/services/call/call_signaling_service.h"
#include "velm_chat/services/call/turn_credentials_service.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/friendship/block_service.h"
#include "velm_chat/utils/logger.h"

#include <QJsonArray>

namespace velm::chat {

namespace {

QString isoUtc(const QDateTime& t) { return t.toUTC().toString(Qt::ISODateWithMs); }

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
                     .select(QStringLiteral("id, conversation_id, caller_id, callee_id, status, expires_at"));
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

// Whether the account's database is still the one the write started on.
bool sameSession(const std::shared_ptr<ChatSession>& session) { return session && ChatSession::current() == session; }

}  // namespace

QCoro::Task<> writeLocalCallRecord(supabase::SupabaseClient* client, QString myUserId, Call call, QString status) {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    if (!session || myUserId.isEmpty() || call.id.isEmpty()) co_return;
    const bool outgoing = call.direction == CallDirection::outgoing;
    const QString callerId = outgoing ? myUserId : call.peerId;
    const QString calleeId = outgoing ? call.peerId : myUserId;
    const std::optional<qint64> duration = call_record_text::durationSeconds(call.connectedAt, call.endedAt);
    const QString content = call_record_text::content(status, callerId, calleeId, call.id, duration);
    DatabaseService& db = DatabaseService::instance();
    QString chatId = call.conversationId;
    try {
        const std::optional<QString> sender = call.peerId;
        const Chat chat = co_await db.getOrCreateChatForConversation(call.conversationId, myUserId, sender);
        chatId = chat.id;
    } catch (...) {
        Logger::debug(QStringLiteral("CALL: getOrCreateChatForConversation failed: ") + core::currentExceptionText());
    }
    if (!sameSession(session)) co_return;
    std::optional<Message> inserted;
    try {
        inserted = db.insertLocalCallSystemMessage(call.id, chatId, content, myUserId);
        if (inserted) {
            db.updateChatLastMessage(chatId, call_record_text::previewText(outgoing, duration, status), call.id,
                                     inserted->createdAt);
        }
    } catch (...) {
        Logger::debug(QStringLiteral("CALL: insertLocalCallSystemMessage failed: ") + core::currentExceptionText());
        co_return;
    }
    if (!inserted || !client) co_return;
    try {
        const QString column = outgoing ? QStringLiteral("caller_recorded_at") : QStringLiteral("callee_recorded_at");
        const QJsonObject stamp{{column, isoUtc(QDateTime::fromMSecsSinceEpoch(core::clock().nowMs()))}};
        co_await updateCallOn(client, call.id, stamp);
    } catch (...) {
        Logger::debug(QStringLiteral("CALL: ack recorded for ") + call.id +
                      QStringLiteral(" failed (cron will clean up): ") + core::currentExceptionText());
    }
}

QCoro::Task<> backfillTerminalCalls(supabase::SupabaseClient* client, QString myUserId) {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    if (!client || !session || myUserId.isEmpty()) co_return;
    const QJsonArray terminal{QStringLiteral("ended"),     QStringLiteral("missed"), QStringLiteral("declined"),
                              QStringLiteral("cancelled"), QStringLiteral("failed"), QStringLiteral("busy")};
    QJsonArray rows;
    try {
        for (const bool asCaller : {true, false}) {
            auto query = client->from(QStringLiteral("calls")).select(
                QStringLiteral("id, conversation_id, caller_id, callee_id, status, connected_at, ended_at"));
            query.eq(asCaller ? QStringLiteral("caller_id") : QStringLiteral("callee_id"), myUserId)
                .isNull(asCaller ? QStringLiteral("caller_recorded_at") : QStringLiteral("callee_recorded_at"))
                .in(QStringLiteral("status"), terminal)
                .limit(50);
            const QJsonValue found = co_await query.execute();
            for (const QJsonValue& row : found.toArray()) rows.append(row);
        }
    } catch (...) {
        Logger::debug(QStringLiteral("CALL: backfill sweep failed: ") + core::currentExceptionText());
        co_return;
    }
    if (rows.isEmpty() || !sameSession(session)) co_return;
    Logger::info(QStringLiteral("CALL: backfill found ") + QString::number(rows.size()) +
                 QStringLiteral(" terminal call(s) to record locally"));
    DatabaseService& db = DatabaseService::instance();
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        const QString id = row.value(QLatin1String("id")).toString();
        const QString callerId = row.value(QLatin1String("caller_id")).toString();
        const QString status = row.value(QLatin1String("status")).toString();
        const bool asCaller = callerId == myUserId;
        const auto parsed = [&row](const char* key) -> std::optional<QDateTime> {
            const QDateTime t = QDateTime::fromString(row.value(QLatin1String(key)).toString(), Qt::ISODateWithMs);
            if (!t.isValid()) return std::nullopt;
            return t;
        };
        const std::optional<qint64> duration = call_record_text::durationSeconds(parsed("connected_at"), parsed("ended_at"));
        const QString content = call_record_text::content(status, callerId, row.value(QLatin1String("callee_id")).toString(),
                                                          id, duration);
        try {
            if (!sameSession(session)) co_return;
            const std::optional<Message> inserted = db.insertLocalCallSystemMessage(
                id, row.value(QLatin1String("conversation_id")).toString(), content, callerId);
            // Stamped also when the record existed: only the stamp was missing then.
            const QString column = asCaller ? QStringLiteral("caller_recorded_at") : QStringLiteral("callee_recorded_at");
            const QJsonObject stamp{{column, isoUtc(QDateTime::fromMSecsSinceEpoch(core::clock().nowMs()))}};
            co_await updateCallOn(client, id, stamp);
            if (inserted) Logger::info(QStringLiteral("CALL: backfilled local event for ") + id + QStringLiteral(" ") + status);
        } catch (...) {
            Logger::debug(QStringLiteral("CALL: backfill of ") + id + QStringLiteral(" failed: ") + core::currentExceptionText());
        }
    }
}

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
    backend.recordLocally = [c](Call call, QString status) {
        return writeLocalCallRecord(c, signedInUserId(*c).value_or(QString()), std::move(call), std::move(status));
    };
    return backend;
}

CallServiceHolder::Parts makeAccountCallService(supabase::SupabaseClient& client, CallPeerConnectionFactory peers) {
    CallServiceHolder::Parts parts;
    parts.signaling = std::make_unique<CallSignalingService>(makeBackendCallSignalTransport(client));
    // Each (re)join of the inbox records what ended while this side was not following.
    supabase::SupabaseClient* c = &client;
    QObject::connect(parts.signaling.get(), &CallSignalingService::onConnected, parts.signaling.get(), [c](bool) {
        core::start(backfillTerminalCalls(c, signedInUserId(*c).value_or(QString())), QStringLiteral("CALL: backfill"));
    });
    auto turn = std::make_shared<TurnCredentialsService>(TurnCredentialsService::overBackend());
    parts.engine = std::make_unique<CallService>(parts.signaling.get(), accountCallBackend(client), std::move(turn),
                                                 std::move(peers));
    return parts;
}

}  // namespace velm::chat
