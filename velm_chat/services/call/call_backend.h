#pragma once

#include "velm_chat/models/call.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// What the engine needs of the backend and of the account: the calls table and its
// procedure, the signed-in user and the block cache.
struct CallBackend {
    std::function<std::optional<QString>()> currentUserId;
    // place_call; answers the new call id.
    std::function<QCoro::Task<QString>(QString conversationId, QString calleeId, QString sdpOffer)> placeCall;
    // The row's "id, conversation_id, caller_id, callee_id, status, expires_at, ended_at";
    // none when it cannot be seen.
    std::function<QCoro::Task<std::optional<QJsonObject>>(QString callId)> readCall;
    std::function<QCoro::Task<>(QString callId, QJsonObject columns)> updateCall;
    // Whether the user's block of that account covers calls.
    std::function<bool(QString userId)> isCallsBlocked;
    // Writes the local record of a call that ended (content and preview of the call records).
    using RecordCall = std::function<QCoro::Task<>(Call call, QString status)>;
    // The record writer of the account signed in now: what it is given later lands in that
    // account's database, or nowhere once that account's session ended. May be empty.
    std::function<RecordCall()> bindRecords;
    // Records the account's ended calls that have no local record yet (CallRecords::backfill);
    // answers their ids. May be empty.
    std::function<QCoro::Task<QStringList>()> backfillRecords;
    // A profile's "display_name, avatar_url"; none when there is no row. May be empty.
    std::function<QCoro::Task<std::optional<QJsonObject>>(QString userId)> fetchProfile;
    // Whether a microphone can be opened for the call. May be empty: then it is not asked.
    std::function<QCoro::Task<bool>()> microphoneAvailable;
};

}  // namespace velm::chat
