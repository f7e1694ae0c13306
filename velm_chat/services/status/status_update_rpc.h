#pragma once

#include "core/date_time.h"

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

// The one client of the backend's update_message_status_batch: rows go in message-id
// order, one call at a time per thread context, and a call that succeeded for every row
// records the group members' receipts afterwards.
namespace velm::chat::status_update_rpc {

// How long a call waits for the one before it.
inline constexpr qint64 kGateWaitMs = 15000;

// Rows: {"message_id", "status"?, "delivered_at"?, "read_at"?, "media_downloaded_at"?}.
// Answers the server's object, or {"success": false, "results": {"total_updates": n,
// "successful": 0, "failed": n}} when the call failed; never throws.
QCoro::Task<QJsonObject> updateMessageStatusBatch(QList<QJsonObject> rows,
                                                  std::optional<QSet<QString>> groupMessageIds = std::nullopt);

// Rows {"message_id", "status"}; failures are only logged.
QCoro::Task<> recordMessageDeliveryReceiptsBatch(QList<QJsonObject> rows);

// UTC, milliseconds, microseconds when not zero, "Z": 2024-03-05T07:08:09.123Z.
QString iso8601TimestamptzUtc(const core::DateTime& time);

// Drops this thread context's gate (tests).
void resetGate();

}  // namespace velm::chat::status_update_rpc
