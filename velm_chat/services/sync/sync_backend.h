#pragma once

#include "velm_chat/services/sync/sync_cursor.h"

#include <QJsonArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// The reads of the catch-up sync on the backend's `messages` table. Each throws the
// backend client's errors.
class SyncBackend {
public:
    virtual ~SyncBackend() = default;
    // One page of rows addressed to the user (or sent by them) after the cursor, in
    // (created_at, id) order, statuses "sent", "delivered", "read" and "decryption_failed".
    virtual QCoro::Task<QJsonArray> fetchPage(QString userId, SyncCursor cursor, int limit) = 0;
    // Every column of the rows with these ids.
    virtual QCoro::Task<QJsonArray> fetchMessagesByIds(QStringList ids) = 0;
    // "id, status" of the rows with these ids.
    virtual QCoro::Task<QJsonArray> fetchStatuses(QStringList ids) = 0;
};

// Through this thread's backend client, one attempt each, within the client's time-out.
class SupabaseSyncBackend final : public SyncBackend {
public:
    QCoro::Task<QJsonArray> fetchPage(QString userId, SyncCursor cursor, int limit) override;
    QCoro::Task<QJsonArray> fetchMessagesByIds(QStringList ids) override;
    QCoro::Task<QJsonArray> fetchStatuses(QStringList ids) override;
};

}  // namespace velm::chat
