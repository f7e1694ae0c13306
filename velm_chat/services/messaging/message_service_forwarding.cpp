/*
 * Passes three requests of the receiving side on from the message service: two go to the attached
 * sync, one to the attached inbound handlers. Each method copies the member pointer, logs and
 * returns at once when it is null or the service is disposed, and otherwise waits until the
 * collaborator has finished.
 */
#include "velm_chat/services/messaging/message_service.h"

#include "velm_chat/services/inbound/receiving_seams.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

QCoro::Task<bool> MessageService::requestSync(std::optional<qint64> minIntervalMs) {
    MessageSync* sync = sync_;
    if (!sync || isDisposed_) {
        Logger::info(QStringLiteral("MessageService.requestSync: no sync attached — skipped"));
        co_return false;
    }
    // False can therefore mean a skipped request as well as a sync that answered false.
    const bool completed = co_await sync->requestSync(minIntervalMs);
    co_return completed;
}

QCoro::Task<> MessageService::reconcileMessageStatuses() {
    MessageSync* sync = sync_;
    if (!sync || isDisposed_) {
        Logger::info(QStringLiteral("MessageService.reconcileMessageStatuses: no sync attached — skipped"));
        co_return;
    }
    co_await sync->reconcileMessageStatuses();
}

QCoro::Task<> MessageService::processFailedReactionIngestQueue() {
    InboundHandlers* inbound = inbound_;
    if (!inbound || isDisposed_) {
        Logger::info(QStringLiteral("MessageService.processFailedReactionIngestQueue: no receiving side — skipped"));
        co_return;
    }
    co_await inbound->processFailedReactionIngestQueue();
}

}  // namespace velm::chat
