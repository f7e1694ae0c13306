#pragma once

#include "velm_chat/models/call.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// Where call records go: the chat database of the signed-in account and the calls table's
// recorded stamps.
struct CallRecordStore {
    // The local chat of the conversation, made when missing.
    std::function<QCoro::Task<>(QString conversationId, QString myUserId, QString peerId)> ensureChat;
    // The record's creation time when it was inserted; none when one with that id existed.
    std::function<std::optional<QDateTime>(QString callId, QString conversationId, QString content, QString senderId)>
        insertRecord;
    std::function<void(QString conversationId, QString preview, QString callId, QDateTime time)> updatePreview;
    std::function<QCoro::Task<>(QString callId, QJsonObject columns)> updateCall;
    // The user's terminal calls not yet recorded in the role (as caller, or as callee):
    // "id, conversation_id, caller_id, callee_id, status, connected_at, ended_at", at most 50.
    std::function<QCoro::Task<QJsonArray>(QString userId, bool asCaller)> unrecordedCalls;
    // Whether the account and its database are still the ones the records are bound to.
    std::function<std::function<bool()>()> sessionGuard;
};

// Every call leaves one local record, a system message whose id is the call id: written by
// the live engine when its call ends, or later by the backfill from the calls table.
// Nothing here throws: failures are logged and the backfill makes up a missed write.
class CallRecords {
public:
    static constexpr int kBackfillBatch = 50;

    explicit CallRecords(CallRecordStore store);
    // Over this thread's chat session as it is now, and its backend client: once another
    // session is installed, nothing is written.
    static CallRecords overSession();

    // The record of a call this engine followed to its end; the preview is this side's.
    // Both tasks hold their own copy of the store: the records they were started on may be
    // gone before they end.
    QCoro::Task<> writeLive(Call call, QString status, QString myUserId);
    // Records the terminal calls the account has not recorded yet, without touching chat
    // rows or previews, and stamps each as recorded; answers the ids it saw, so that their
    // rings stop.
    QCoro::Task<QStringList> backfill(QString myUserId);

private:
    static QCoro::Task<> ackRecorded(CallRecordStore store, QString callId, bool isCaller);

    CallRecordStore store_;
};

}  // namespace velm::chat
