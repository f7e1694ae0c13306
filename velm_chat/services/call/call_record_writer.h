#pragma once

#include "velm_chat/models/call.h"
#include "velm_chat/services/call/call_backend.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

struct CallEngineState;

// Writes what stays of a call: its server row's status and columns, and the local record of
// a call that ended, each in the background, a failure only logged.
class CallRecordWriter {
public:
    // Reads of a peer-ended call's row for the end time the peer wrote, before this side's own.
    static constexpr int kPeerEndRowReads = 3;
    static constexpr qint64 kPeerEndRowReadGapMs = 500;

    CallRecordWriter(QObject& owner, const CallEngineState& state, const CallBackend& backend);

    // The row's status with its columns; a terminal status then records the call locally.
    void markServerStatus(QString callId, QString status, QJsonObject columns, std::optional<Call> call);
    // The local record of a call the peer ended: the peer writes the row, this side its own
    // record at once, under the status the peer's side gives the row.
    void recordPeerEnd(QString status);
    // A call id that came after its placement was given up: the row goes missed, so the
    // callee's device never rings for a call nobody waits on.
    static QCoro::Task<> markLatePlacementMissed(CallBackend backend, QString callId);

private:
    QCoro::Task<> writePeerEndRecord(Call ended, QString status);

    QObject& owner_;
    const CallEngineState& state_;
    const CallBackend& backend_;
};

}  // namespace velm::chat
