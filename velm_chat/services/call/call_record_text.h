#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace velm::chat::call_record_text {

// "ringing", "connecting" and "connected"; a status that could not be read counts as live
// when deciding whether to stop a ring.
bool isLiveCallStatus(const std::optional<QString>& status);
// "ended", "missed", "declined", "cancelled", "failed" and "busy".
bool isTerminalCallStatus(const QString& status);

// 0:07, 12:30, 1:02:03.
QString formatDuration(qint64 seconds);

// Whole seconds from connection to end, truncated; none unless both are known.
std::optional<qint64> durationSeconds(const std::optional<QDateTime>& connectedAt, const std::optional<QDateTime>& endedAt);

// The chat's last-message text of a call record; outgoing: the signed-in user placed it.
QString previewText(bool isOutgoing, std::optional<qint64> durationSecs, const QString& status);

// The local record's content: {"k","kind","status","caller_id","callee_id","call_id"
// [,"duration_secs"]}, compact, in that order.
QString content(const QString& status, const QString& callerId, const QString& calleeId, const QString& callId,
                std::optional<qint64> durationSecs);

}  // namespace velm::chat::call_record_text
