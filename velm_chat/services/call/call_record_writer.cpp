/*
 * Writes how a call went to its server row and to the local record, in background tasks.
 * markServerStatus writes the row and then, for a terminal status, the record; recordPeerEnd
 * writes only the record, with the end time the peer put in the row. bindCall must come first, as
 * a call id that is not the bound one gets no record. track counts both kinds of write, and settle
 * waits for the count to reach zero. The tasks work on copies and shared pointers, so they need
 * nothing of the writer once started.
 */
#include "velm_chat/services/call/call_record_writer.h"

#include "core/async.h"
#include "core/completer.h"
#include "core/date_time.h"
#include "velm_chat/services/call/call_engine_state.h"
#include "velm_chat/services/call/call_record_text.h"
#include "velm_chat/services/call/call_row_time.h"
#include "velm_chat/utils/logger.h"

#include <QDateTime>

namespace velm::chat {

// Shared by the writer and its tasks, so the last task can still count down after the writer is
// gone. idle is set while count is above 0 and null otherwise.
struct CallRecordWriter::InFlight {
    int count = 0;
    // Completed when the last write in flight ends.
    std::shared_ptr<core::Completer<void>> idle;

    void finished() {
        if (--count > 0) return;
        // The field is emptied before completing, so a write started by whoever wakes gets a
        // completer of its own.
        if (auto done = std::exchange(idle, nullptr)) done->complete();
    }
};

namespace {

// The end time the side that ended the call wrote to its row; none while the row holds none.
std::optional<QDateTime> endWrittenToRow(const std::optional<QJsonObject>& row) {
    // An end time counts only beside a terminal status; a row still ringing or connected gives
    // none.
    if (!row || !call_record_text::isTerminalCallStatus(row->value(QLatin1String("status")).toString())) return std::nullopt;
    const auto t = core::DateTime::tryParse(row->value(QLatin1String("ended_at")).toString());
    if (!t) return std::nullopt;
    return t->toQDateTime();
}

template <typename InFlight>
QCoro::Task<> countedWrite(QCoro::Task<> write, std::shared_ptr<InFlight> inFlight) {
    // A failed write must count down too, or settle would wait until its timeout.
    try {
        co_await std::move(write);
    } catch (...) {
        inFlight->finished();
        throw;
    }
    inFlight->finished();
}

QCoro::Task<> untilIdle(std::shared_ptr<core::Completer<void>> idle) { co_await idle->wait(); }

QCoro::Task<> writeRecord(CallBackend::RecordCall record, Call ended, QString status) {
    try {
        co_await record(std::move(ended), std::move(status));
    } catch (...) {
        Logger::debug(QStringLiteral("CALL: insertLocalCallSystemMessage failed: ") + core::currentExceptionText());
    }
}

QCoro::Task<> writeRowThenRecord(std::shared_ptr<core::AsyncMutex> rowWrites, CallBackend backend,
                                 CallBackend::RecordCall record, QString id, QJsonObject values, QString status,
                                 std::optional<Call> call, std::optional<QString> endedAt) {
    try {
        // In the order they were made: a "connecting" that reached the server after the
        // "connected" made just behind it would leave the row connecting.
        auto locking = rowWrites->lock();
        // The guard lives to the end of the try block, so row writes go one after another while
        // the record is written outside the lock.
        const core::AsyncMutex::Guard held = co_await std::move(locking);
        co_await backend.updateCall(id, values);
    } catch (...) {
        Logger::debug(QStringLiteral("CALL: markServerStatus(") + id + QStringLiteral(", ") + status +
                      QStringLiteral(") failed: ") + core::currentExceptionText());
    }
    // Reached after a failed row write as well: the local record does not depend on the server
    // taking the update.
    if (!call_record_text::isTerminalCallStatus(status) || !call || !record) co_return;
    Call ended = *call;
    if (endedAt) ended.endedAt = QDateTime::fromString(*endedAt, Qt::ISODateWithMs);
    co_await writeRecord(std::move(record), std::move(ended), std::move(status));
}

// A connected call lasts until the moment the other side ended it, as that side wrote it to
// the row: both records then count the same seconds, not this side's later arrival of the
// hangup. The row can lag the signal by a moment.
QCoro::Task<> writePeerEndRecord(CallBackend backend, CallBackend::RecordCall record, Call ended, QString status) {
    // A call that never connected skips the loop, having no length to measure. Otherwise the row
    // is read up to kPeerEndRowReads times, with a pause before each read but the first. When no
    // read finds an end, or one throws, the record keeps the endedAt it came with.
    for (int read = 0; ended.connectedAt && backend.readCall && read < CallRecordWriter::kPeerEndRowReads; ++read) {
        if (read > 0) co_await core::sleep(CallRecordWriter::kPeerEndRowReadGapMs);
        std::optional<QJsonObject> row;
        try {
            row = co_await backend.readCall(ended.id);
        } catch (...) {
            Logger::debug(QStringLiteral("CALL: reading the ended row failed: ") + core::currentExceptionText());
            break;
        }
        if (const auto end = endWrittenToRow(row)) {
            ended.endedAt = *end;
            break;
        }
    }
    co_await writeRecord(std::move(record), std::move(ended), std::move(status));
}

}  // namespace

CallRecordWriter::CallRecordWriter(const CallEngineState& state, const CallBackend& backend)
    : state_(state),
      backend_(backend),
      inFlight_(std::make_shared<InFlight>()),
      rowWrites_(std::make_shared<core::AsyncMutex>()) {}

void CallRecordWriter::bindCall(const QString& callId) {
    // The record writer is taken here, so a record written later still goes to the account signed
    // in now. Binding another call replaces it, and recordFor then gives nothing for the older id.
    boundCallId_ = callId;
    boundRecord_ = backend_.bindRecords ? backend_.bindRecords() : CallBackend::RecordCall();
}

CallBackend::RecordCall CallRecordWriter::recordFor(const QString& callId) const {
    return callId == boundCallId_ ? boundRecord_ : CallBackend::RecordCall();
}

void CallRecordWriter::track(QCoro::Task<> write, const QString& label) {
    // The first write makes the completer before it is started, so it finds one to complete;
    // writes added while others run share it.
    if (inFlight_->count++ == 0) inFlight_->idle = std::make_shared<core::Completer<void>>();
    core::start(countedWrite(std::move(write), inFlight_), label);
}

QCoro::Task<> CallRecordWriter::settle(qint64 timeoutMs) {
    // A copy, as finished() empties the field. Writes tracked during the wait prolong it while the
    // count stays above 0.
    const std::shared_ptr<core::Completer<void>> idle = inFlight_->idle;
    if (!idle) co_return;
    try {
        co_await core::withTimeout(untilIdle(idle), timeoutMs);
    } catch (const core::TimeoutError&) {
        Logger::warning(QStringLiteral("CALL: the call's row and record writes did not finish within ") +
                        QString::number(timeoutMs / 1000) + QStringLiteral("s — the backfill makes up the record"));
    }
}

void CallRecordWriter::markServerStatus(QString callId, QString status, QJsonObject columns, std::optional<Call> call) {
    columns.insert(QStringLiteral("status"), status);
    std::optional<QString> endedAt;
    if (columns.contains(QStringLiteral("ended_at"))) endedAt = columns.value(QStringLiteral("ended_at")).toString();
    // Looked up now, not when the task ends: a later bindCall must not change where this record
    // goes.
    CallBackend::RecordCall record = recordFor(callId);
    track(writeRowThenRecord(rowWrites_, backend_, std::move(record), std::move(callId), std::move(columns),
                             std::move(status), std::move(call), endedAt),
          QStringLiteral("CALL: server status"));
}

// Works only on its arguments; it neither queues behind rowWrites_ nor is counted for settle.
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
    // The call must have been moved to ended first, because the task records a copy of it as it
    // stands here.
    if (!state_.current || state_.current->state != CallState::ended) return;
    CallBackend::RecordCall record = recordFor(state_.current->id);
    if (!record) return;
    track(writePeerEndRecord(backend_, std::move(record), *state_.current, std::move(status)),
          QStringLiteral("CALL: peer end record"));
}

}  // namespace velm::chat
