#pragma once

#include "velm_chat/services/network/query_result.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// The backend reads and the status push of status reconciliation. None of them throws: a
// read answers a failed result, the push the batch call's failure object.
class ReconciliationBackend {
public:
    virtual ~ReconciliationBackend() = default;
    // `messages` "id, status, delivered_at, read_at" of the user's own messages.
    virtual QCoro::Task<QueryResult<QJsonArray>> fetchSentStatuses(QStringList ids) = 0;
    // `messages` "id, status" of received messages.
    virtual QCoro::Task<QueryResult<QJsonArray>> fetchReceivedStatuses(QStringList ids) = 0;
    // `messages` "id, status" of the newest received messages of direct chats.
    virtual QCoro::Task<QueryResult<QJsonArray>> fetchDirectReadStates(QStringList ids) = 0;
    // `message_delivery_receipts` "message_id, read_at" of the user for group messages.
    virtual QCoro::Task<QueryResult<QJsonArray>> fetchGroupReadReceipts(QString userId, QStringList ids) = 0;
    // update_message_status_batch with these rows.
    virtual QCoro::Task<QJsonObject> pushStatuses(QList<QJsonObject> rows) = 0;
};

// Through the resilient query wrapper (3 attempts of 10 s, 2 for the unread sweep) and the
// status batch client.
class SupabaseReconciliationBackend final : public ReconciliationBackend {
public:
    QCoro::Task<QueryResult<QJsonArray>> fetchSentStatuses(QStringList ids) override;
    QCoro::Task<QueryResult<QJsonArray>> fetchReceivedStatuses(QStringList ids) override;
    QCoro::Task<QueryResult<QJsonArray>> fetchDirectReadStates(QStringList ids) override;
    QCoro::Task<QueryResult<QJsonArray>> fetchGroupReadReceipts(QString userId, QStringList ids) override;
    QCoro::Task<QJsonObject> pushStatuses(QList<QJsonObject> rows) override;
};

}  // namespace velm::chat
