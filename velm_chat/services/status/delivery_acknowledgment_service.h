#pragma once

#include "velm_chat/services/status/ack_batching_service.h"
#include "velm_chat/services/session/signed_in_user.h"

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// Tells senders that this device received ("delivered") or the user saw ("read") their
// messages: never for the user's own messages, and each delivery once. Every entry hands
// its acknowledgement to the batching service and flushes at once.
class DeliveryAcknowledgmentService {
public:
    static constexpr int kMaxProcessed = 2000;

    explicit DeliveryAcknowledgmentService(SignedInUserSource signedInUser = chatLibrarySignedInUser(),
                                           ReadReceiptBroadcastService* broadcast = nullptr);
    virtual ~DeliveryAcknowledgmentService() = default;

    virtual QCoro::Task<bool> acknowledgeDelivery(QString conversationId, QString messageId, QString senderId);
    virtual QCoro::Task<bool> acknowledgeRead(QString conversationId, QString messageId, QString senderId);
    // entries: {"message_id", "sender_id"}; all of them are remembered once the last
    // flush succeeded.
    virtual QCoro::Task<bool> acknowledgeBatchReadWithSenderIds(QString conversationId, QList<QJsonObject> entries);

    AckBatchingService& batchingService() { return batchingService_; }

private:
    QCoro::Task<bool> acknowledge(bool delivery, QString conversationId, QString messageId, QString senderId);
    void remember(const QString& key);

    SignedInUserSource signedInUser_;
    AckBatchingService batchingService_;
    QList<QString> processedOrder_;
    QSet<QString> processed_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::chat
