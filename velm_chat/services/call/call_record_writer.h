#pragma once

#include "velm_chat/models/call.h"
#include "velm_chat/services/call/call_backend.h"

#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::core {
class AsyncMutex;
}  // namespace velm::core

namespace velm::chat {

struct CallEngineState;

// Writes what stays of a call: its server row's status and columns, and the local record of
// a call that ended, each in the background, a failure only logged; the row's writes reach
// the server in the order they were made. A call's record goes to the account it started
// under, whoever is signed in when it is written.
class CallRecordWriter {
public:
    // Reads of a peer-ended call's row for the end time the peer wrote, before this side's own.
    static constexpr int kPeerEndRowReads = 3;
    static constexpr qint64 kPeerEndRowReadGapMs = 500;
    // How long the engine's end waits for the writes in flight.
    static constexpr qint64 kSettleMs = 5000;

    CallRecordWriter(const CallEngineState& state, const CallBackend& backend);

    // The call starts: its records are bound to the account signed in now.
    void bindCall(const QString& callId);
    // The row's status with its columns; a terminal status then records the call locally.
    void markServerStatus(QString callId, QString status, QJsonObject columns, std::optional<Call> call);
    // The local record of a call the peer ended: the peer writes the row, this side its own
    // record at once, under the status the peer's side gives the row.
    void recordPeerEnd(QString status);
    // A call id that came after its placement was given up: the row goes missed, so the
    // callee's device never rings for a call nobody waits on.
    static QCoro::Task<> markLatePlacementMissed(CallBackend backend, QString callId);
    // Runs a write in the background, counted until it ends.
    void track(QCoro::Task<> write, const QString& label);
    // Waits for the writes in flight, at most timeoutMs of the clock.
    QCoro::Task<> settle(qint64 timeoutMs);

private:
    struct InFlight;

    CallBackend::RecordCall recordFor(const QString& callId) const;

    const CallEngineState& state_;
    const CallBackend& backend_;
    QString boundCallId_;
    CallBackend::RecordCall boundRecord_;
    // Shared with the writes, which may outlive the writer.
    std::shared_ptr<InFlight> inFlight_;
    // The row's writes go one after another.
    std::shared_ptr<core::AsyncMutex> rowWrites_;
};

}  // namespace velm::chat
