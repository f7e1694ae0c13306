/*
 * Acknowledges messages by queueing them in the batching service and flushing at once, so the
 * returned bool reports how that flush went. Single deliveries and reads share one coroutine,
 * while a batch of reads queues all its entries and flushes once. Both paths record finished work
 * in one key set, backed by a list in insertion order that lets the oldest keys be dropped.
 * Because the service can be destroyed during an await, a weak flag is checked before members are
 * used again.
 */
#include "velm_chat/services/status/delivery_acknowledgment_service.h"

#include "core/async.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

DeliveryAcknowledgmentService::DeliveryAcknowledgmentService(SignedInUserSource signedInUser,
                                                             ReadReceiptBroadcastService* broadcast)
    : signedInUser_(signedInUser), batchingService_(signedInUser, broadcast) {}

QCoro::Task<bool> DeliveryAcknowledgmentService::acknowledgeDelivery(QString conversationId, QString messageId,
                                                                     QString senderId) {
    co_return co_await acknowledge(true, std::move(conversationId), std::move(messageId), std::move(senderId));
}

QCoro::Task<bool> DeliveryAcknowledgmentService::acknowledgeRead(QString conversationId, QString messageId,
                                                                 QString senderId) {
    co_return co_await acknowledge(false, std::move(conversationId), std::move(messageId), std::move(senderId));
}

// The set answers lookups and the list keeps the age of the keys, so both must hold the same keys.
// Skipping a known key keeps the list free of duplicates, which would otherwise let trimming
// forget a key that is still listed further on.
void DeliveryAcknowledgmentService::remember(const QString& key) {
    if (processed_.contains(key)) return;
    processed_.insert(key);
    processedOrder_.append(key);
}

QCoro::Task<bool> DeliveryAcknowledgmentService::acknowledge(bool delivery, QString conversationId, QString messageId,
                                                             QString senderId) {
    const QString prefix = delivery ? "DELIVERY ACK: " : "READ ACK: ";
    try {
        const auto user = signedInUser_();
        if (!user) {
            Logger::warning(prefix + "No current user");
            co_return false;
        }
        // Answers true although nothing is sent: no acknowledgement is due, so the caller has
        // nothing to repeat.
        if (senderId == *user) {
            Logger::debug(prefix + "Skipping ACK for own message " + messageId);
            co_return true;
        }
        // Trims the older half once the limit is passed: 2001 keys lose the first 1000 and keep
        // 1001. Only a delivery triggers this, but remembered batch reads count towards the size
        // and are dropped as well.
        if (delivery && processedOrder_.size() > kMaxProcessed) {
            const qsizetype drop = processedOrder_.size() / 2;
            for (qsizetype i = 0; i < drop; ++i) processed_.remove(processedOrder_[i]);
            processedOrder_.remove(0, drop);
        }
        // Deliveries use the bare message id and reads the "read_" prefix, so a delivered message
        // can still be acknowledged as read.
        if (processed_.contains(delivery ? messageId : "read_" + messageId)) {
            Logger::debug(prefix + "Already processed " + messageId);
            co_return true;
        }
        const core::DateTime now = core::DateTime::now();
        Logger::debug(prefix + (delivery ? "Acknowledging delivery for message " : "Acknowledging read for message ") +
                      messageId);
        // This copy lives in the coroutine frame, so it can still be asked after the service
        // itself is gone.
        std::weak_ptr<bool> alive = alive_;
        bool flushed = false;
        // A full queue flushes before it answers: a sign-out meanwhile frees the queue.
        if (delivery) {
            co_await batchingService_.queueDeliveryAck(conversationId, messageId, senderId, now);
            if (alive.expired()) co_return false;
            flushed = co_await batchingService_.flushDelivery();
        } else {
            co_await batchingService_.queueReadAck(conversationId, messageId, senderId, now);
            if (alive.expired()) co_return false;
            flushed = co_await batchingService_.flushRead();
        }
        // The flush result is still valid without the service, but the key set may no longer be
        // touched.
        if (alive.expired()) co_return flushed;
        if (flushed) {
            // A single read is not recorded, so repeating it sends it again unless a batch has
            // remembered it.
            if (delivery) remember(messageId);
            co_return true;
        }
        Logger::warning(prefix + "Flush failed for " + messageId + ", will retry");
    } catch (...) {
        Logger::error(prefix + "Failed to acknowledge " + messageId + ": " + core::currentExceptionText());
    }
    co_return false;
}

QCoro::Task<bool> DeliveryAcknowledgmentService::acknowledgeBatchReadWithSenderIds(QString conversationId,
                                                                                   QList<QJsonObject> entries) {
    try {
        const auto user = signedInUser_();
        if (!user) {
            Logger::warning("BATCH READ ACK: No current user");
            co_return false;
        }
        const core::DateTime now = core::DateTime::now();
        std::weak_ptr<bool> alive = alive_;
        Logger::debug("BATCH READ ACK: Marking " + QString::number(entries.size()) +
                      " messages as read with proper sender IDs");
        // Entries are queued without the own-message and already-processed checks of the single
        // path, so the caller has to leave out the user's own messages.
        for (const auto& entry : entries) {
            const QString messageId = entry.value("message_id").toString();
            const QString senderId = entry.value("sender_id").toString();
            co_await batchingService_.queueReadAck(conversationId, messageId, senderId, now);
            if (alive.expired()) co_return false;
        }
        const bool flushed = co_await batchingService_.flushRead();
        if (alive.expired()) co_return flushed;
        if (!flushed) {
            Logger::warning("BATCH READ ACK: Flush failed, will be queued for retry");
            co_return false;
        }
        // Recording waits for the flush, so a failed batch leaves no key behind and can be sent
        // again in full.
        for (const auto& entry : entries) remember("read_" + entry.value("message_id").toString());
        co_return true;
    } catch (...) {
        Logger::error("BATCH READ ACK WITH IDS: Exception: " + core::currentExceptionText());
    }
    co_return false;
}

}  // namespace velm::chat
