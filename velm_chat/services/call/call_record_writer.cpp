#include "velm_chat/services/call/call_record_writer.h"

#include "core/async.h"
#include "core/date_time.h"
#include "velm_chat/services/call/call_engine_state.h"
#include "velm_chat/services/call/call_record_text.h"
#include "velm_chat/services/call/call_row_time.h"
#include "velm_chat/utils/logger.h"

#include <QDateTime>
#include <QPointer>

namespace velm::chat {

namespace {

// The end time the side that ended the call wrote to its row; none while the row holds none.
std::optional<QDateTime> endWrittenToRow(const std::optional<QJsonObject>& row) {
    if (!row || !call_record_text::isTerminalCallStatus(row->value(QLatin1String("status")).toString())) return std::nullopt;
    const auto t = core::DateTime::tryParse(row->value(QLatin1String("ended_at")).toString());
    if (!t) return std::nullopt;
    return t->toQDateTime();
}

}  // namespace

CallRecordWriter::CallRecordWriter(QObject& owner, const CallEngineState& state, const CallBackend& backend)
    : owner_(owner), state_(state), backend_(backend) {}

void CallRecordWriter::markServerStatus(QString callId, QString status, QJsonObject columns, std::optional<Call> call) {
    columns.insert(QStringLiteral("status"), status);
    auto write = [](CallBackend backend, QString id, QJsonObject values, QString st, std::optional<Call> c,
                    std::optional<QString> endedAt) -> QCoro::Task<> {
        try {
            co_await backend.updateCall(id, values);
        } catch (...) {
            Logger::debug(QStringLiteral("CALL: markServerStatus(") + id + QStringLiteral(", ") + st +
                          QStringLiteral(") failed: ") + core::currentExceptionText());
        }
        if (!call_record_text::isTerminalCallStatus(st) || !c || !backend.recordLocally) co_return;
        Call ended = *c;
        if (endedAt) ended.endedAt = QDateTime::fromString(*endedAt, Qt::ISODateWithMs);
        try {
            co_await backend.recordLocally(ended, st);
        } catch (...) {
            Logger::debug(QStringLiteral("CALL: insertLocalCallSystemMessage failed: ") + core::currentExceptionText());
        }
    };
    std::optional<QString> endedAt;
    if (columns.contains(QStringLiteral("ended_at"))) endedAt = columns.value(QStringLiteral("ended_at")).toString();
    core::start(write(backend_, std::move(callId), std::move(columns), std::move(status), std::move(call), endedAt),
                QStringLiteral("CALL: server status"));
}

QCoro::Task<> CallRecordWriter::markLatePlacementMissed(CallBackend backend, QString callId) {
    try {
        const QJsonObject missed{{QStringLiteral("status"), QStringLiteral("missed")},
                                 {QStringLiteral("end_reason"), callEndReasonWireName(CallEndReason::timeout)},
                                 {QStringLiteral("ended_at"), call_row_time::isoUtc(call_row_time::now())}};
        co_await backend.updateCall(callId, missed);
    } catch (...) {
        Logger::debug(QStringLiteral("CALL: late call row not marked: ") + core::currentExceptionText());
    }
}

void CallRecordWriter::recordPeerEnd(QString status) {
    if (!state_.current || state_.current->state != CallState::ended || !backend_.recordLocally) return;
    core::start(writePeerEndRecord(*state_.current, std::move(status)), QStringLiteral("CALL: peer end record"));
}

QCoro::Task<> CallRecordWriter::writePeerEndRecord(Call ended, QString status) {
    QPointer<QObject> self(&owner_);
    const std::optional<QString> startedFor = state_.userId;
    const CallBackend backend = backend_;
    // A connected call lasts until the moment the other side ended it, as that side wrote it
    // to the row: both records then count the same seconds, not this side's later arrival of
    // the hangup. The row can lag the signal by a moment.
    for (int read = 0; ended.connectedAt && backend.readCall && read < kPeerEndRowReads; ++read) {
        if (read > 0) co_await core::sleep(kPeerEndRowReadGapMs);
        if (!self || state_.disposed || state_.userId != startedFor) co_return;
        std::optional<QJsonObject> row;
        try {
            row = co_await backend.readCall(ended.id);
        } catch (...) {
            Logger::debug(QStringLiteral("CALL: reading the ended row failed: ") + core::currentExceptionText());
            break;
        }
        if (!self || state_.disposed || state_.userId != startedFor) co_return;
        if (const auto end = endWrittenToRow(row)) {
            ended.endedAt = *end;
            break;
        }
    }
    try {
        co_await backend.recordLocally(ended, status);
    } catch (...) {
        Logger::debug(QStringLiteral("CALL: insertLocalCallSystemMessage failed: ") + core::currentExceptionText());
    }
}

}  // namespace velm::chat
