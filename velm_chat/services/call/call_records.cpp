/*
 * Leaves one local message for a call that has ended and stamps this side's column on the server
 * row, so that the row is not fetched again. Two paths lead there: writeLive records a call
 * followed here to its end, with its chat and preview, while backfill asks the server for
 * unstamped terminal rows and inserts what is absent. Both insert first and stamp after, so a
 * break between the two leaves the row for a later backfill to find. Outside work goes through the
 * functions of the store, which overSession fills in for the chat session current at that moment.
 */
#include "velm_chat/services/call/call_records.h"

#include "core/clock.h"
#include "core/date_time.h"
#include "supabase/supabase_client.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/call/call_record_text.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/data/direct_backend.h"
#include "velm_chat/utils/logger.h"

#include <memory>

namespace velm::chat {

namespace {

QString nowIsoUtc() {
    return QDateTime::fromMSecsSinceEpoch(core::clock().nowMs()).toUTC().toString(Qt::ISODateWithMs);
}

// A JSON null or a missing column is not a string and gives none, as does text that neither format
// reads; the duration is then worked out without that end of the call.
std::optional<QDateTime> isoTime(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    const QDateTime t = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    if (t.isValid()) return t;
    const QDateTime plain = QDateTime::fromString(value.toString(), Qt::ISODate);
    if (plain.isValid()) return plain;
    return std::nullopt;
}

}  // namespace

CallRecords::CallRecords(CallRecordStore store) : store_(std::move(store)) {}

// The lambdas look up the database and the client at each call instead of holding them, so only
// sessionGuard ties the store to one account: code that writes through it has to ask the guard
// first.
CallRecords CallRecords::overSession() {
    CallRecordStore s;
    // The coroutine lambdas capture nothing and take their arguments by value. A coroutine copies
    // its parameters into its own frame but reaches captures through the lambda object, which
    // could be gone after a suspension.
    s.ensureChat = [](QString conversationId, QString me, QString peer) -> QCoro::Task<> {
        const std::optional<QString> sender = peer;
        // Taken before the step suspends; the record's writes check their session themselves.
        DatabaseService& data = DatabaseService::instance();
        auto ensuring = data.getOrCreateChatForConversation(conversationId, me, sender);
        co_await std::move(ensuring);
    };
    s.insertRecord = [](QString callId, QString conversationId, QString content,
                        QString senderId) -> std::optional<QDateTime> {
        const auto row = DatabaseService::instance().insertLocalCallSystemMessage(callId, conversationId, content, senderId);
        if (!row) return std::nullopt;
        return row->createdAt.toQDateTime();
    };
    s.updatePreview = [](QString conversationId, QString preview, QString callId, QDateTime time) {
        DatabaseService::instance().updateChatLastMessage(conversationId, preview, callId, core::DateTime::fromQDateTime(time));
    };
    s.updateCall = [](QString callId, QJsonObject columns) -> QCoro::Task<> {
        auto query = direct_backend::client().from(QStringLiteral("calls"));
        query.update(columns).eq(QStringLiteral("id"), callId);
        co_await direct_backend::execute(query);
    };
    // The role's id column is paired with the same role's stamp, so a row the other side has
    // already stamped is still found. The limit holds for one role: a sweep over both takes at
    // most 2 x 50 = 100 rows, and what is left stays unstamped for a later one.
    s.unrecordedCalls = [](QString userId, bool asCaller) -> QCoro::Task<QJsonArray> {
        auto query = direct_backend::client().from(QStringLiteral("calls"));
        query.select(QStringLiteral("id, conversation_id, caller_id, callee_id, status, connected_at, ended_at"))
            .eq(asCaller ? QStringLiteral("caller_id") : QStringLiteral("callee_id"), userId)
                .isNull(asCaller ? QStringLiteral("caller_recorded_at") : QStringLiteral("callee_recorded_at"))
                .in(QStringLiteral("status"), QStringList{QStringLiteral("ended"), QStringLiteral("missed"),
                                                          QStringLiteral("declined"), QStringLiteral("cancelled"),
                                                          QStringLiteral("failed"), QStringLiteral("busy")})
                .limit(kBackfillBatch);
        const QJsonValue rows = co_await direct_backend::execute(query);
        co_return rows.toArray();
    };
    // Held weakly, so a store copied into a running task does not keep a closed session alive. The
    // session is bound here and not when sessionGuard is called, so a guard made after a long wait
    // still asks about the same one.
    const std::weak_ptr<ChatSession> boundTo = ChatSession::current();
    s.sessionGuard = [boundTo] {
        return std::function<bool()>([boundTo] {
            const std::shared_ptr<ChatSession> bound = boundTo.lock();
            return bound && bound->isCurrent();
        });
    };
    return CallRecords(std::move(s));
}

QCoro::Task<> CallRecords::writeLive(Call call, QString status, QString myUserId) {
    try {
        const bool outgoing = call.direction == CallDirection::outgoing;
        // With me as A and the peer as B, an outgoing call gives caller A and callee B, an
        // incoming one caller B and callee A.
        const QString caller = outgoing ? myUserId : call.peerId;
        const QString callee = outgoing ? call.peerId : myUserId;
        const auto duration = call_record_text::durationSeconds(call.connectedAt, call.endedAt);
        const QString content = call_record_text::content(status, caller, callee, call.id, duration);
        // A store without a sessionGuard gives an empty function, and the checks below are then
        // skipped.
        const std::function<bool()> sameSession = store_.sessionGuard ? store_.sessionGuard() : std::function<bool()>();
        CallRecordStore store = store_;
        if (sameSession && !sameSession()) {
            Logger::info(QStringLiteral("CALL: the record of ") + call.id +
                         QStringLiteral(" is not written: its account is no longer signed in"));
            co_return;
        }
        // A failed chat does not stop the record: the insert is still tried.
        try {
            co_await store.ensureChat(call.conversationId, myUserId, call.peerId);
        } catch (...) {
            Logger::debug(QStringLiteral("CALL: getOrCreateChatForConversation failed: ") + core::currentExceptionText());
        }
        // The account may have signed out while the chat was made: its database is gone.
        if (sameSession && !sameSession()) co_return;
        const auto createdAt = store.insertRecord(call.id, call.conversationId, content, myUserId);
        // A record with this call id is already there, so the preview is left as it stands. No
        // stamp is sent either; if the row still lacks one, backfill sends it.
        if (!createdAt) co_return;
        try {
            store.updatePreview(call.conversationId, call_record_text::previewText(outgoing, duration, status), call.id,
                                *createdAt);
        } catch (...) {
            Logger::debug(QStringLiteral("CALL: updateChatLastMessage failed: ") + core::currentExceptionText());
        }
        co_await ackRecorded(store, call.id, outgoing);
    } catch (...) {
        Logger::debug(QStringLiteral("CALL: insertLocalCallSystemMessage failed: ") + core::currentExceptionText());
    }
}

// Catches its own failures, so a lost stamp never undoes or hides a record already written. The
// row then still counts as unrecorded, and the next sweep finds the record in place and only
// stamps again.
QCoro::Task<> CallRecords::ackRecorded(CallRecordStore store, QString callId, bool isCaller) {
    try {
        const QJsonObject stamp{
            {isCaller ? QStringLiteral("caller_recorded_at") : QStringLiteral("callee_recorded_at"), nowIsoUtc()}};
        co_await store.updateCall(callId, stamp);
    } catch (...) {
        Logger::debug(QStringLiteral("CALL: recorded stamp for ") + callId + QStringLiteral(" failed (cron will clean up): ") +
                      core::currentExceptionText());
    }
}

QCoro::Task<QStringList> CallRecords::backfill(QString myUserId) {
    CallRecordStore store = store_;
    QJsonArray rows;
    try {
        // Both roles are read before anything is written; if either query fails the sweep ends
        // with no ids.
        const QJsonArray asCaller = co_await store.unrecordedCalls(myUserId, true);
        const QJsonArray asCallee = co_await store.unrecordedCalls(myUserId, false);
        rows = asCaller;
        for (const auto& r : asCallee) rows.append(r);
    } catch (...) {
        Logger::debug(QStringLiteral("CALL: backfill sweep failed: ") + core::currentExceptionText());
        co_return {};
    }
    if (rows.isEmpty()) co_return {};
    Logger::info(QStringLiteral("CALL: backfill found ") + QString::number(rows.size()) +
                 QStringLiteral(" terminal call(s) to record locally"));
    const std::function<bool()> sameSession = store.sessionGuard ? store.sessionGuard() : std::function<bool()>();
    QStringList seen;
    for (const auto& value : rows) {
        const QJsonObject row = value.toObject();
        const QString id = row.value(QLatin1String("id")).toString();
        const QString status = row.value(QLatin1String("status")).toString();
        const QString caller = row.value(QLatin1String("caller_id")).toString();
        const QString callee = row.value(QLatin1String("callee_id")).toString();
        // Only rows that are what the query asked for: a terminal call of this account.
        if (id.isEmpty() || !call_record_text::isTerminalCallStatus(status) || (caller != myUserId && callee != myUserId)) {
            continue;
        }
        // Asked again for each row, because stamping the previous one suspends and the account may
        // change meanwhile. The ids seen so far are still returned.
        if (sameSession && !sameSession()) co_return seen;
        // Added before the write, so the id is returned even when recording it fails.
        seen << id;
        try {
            const auto duration = call_record_text::durationSeconds(isoTime(row.value(QLatin1String("connected_at"))),
                                                                    isoTime(row.value(QLatin1String("ended_at"))));
            const QString content = call_record_text::content(status, caller, callee, id, duration);
            const bool inserted =
                store.insertRecord(id, row.value(QLatin1String("conversation_id")).toString(), content, caller).has_value();
            // Stamped whether or not a record was inserted: an existing one is as good, and
            // without the stamp the row would come back in each sweep and take up a place in the
            // batch.
            co_await ackRecorded(store, id, caller == myUserId);
            if (inserted) Logger::info(QStringLiteral("CALL: backfilled local event for ") + id + QStringLiteral(" ") + status);
        } catch (...) {
            Logger::debug(QStringLiteral("CALL: backfill of ") + id + QStringLiteral(" failed: ") + core::currentExceptionText());
        }
    }
    co_return seen;
}

}  // namespace velm::chat
