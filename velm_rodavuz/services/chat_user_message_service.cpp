#include "velm_rodavuz/services/chat_user_message_service.h"

#include "core/async.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

// Each member keeps the service alive in its own frame: the root state may drop its
// reference (a sign-out) while a call is still under way.

ChatUserMessageService::ChatUserMessageService(std::shared_ptr<chat::MessageService> service)
    : service_(std::move(service)) {}

QCoro::Task<> ChatUserMessageService::initialize() {
    std::shared_ptr<chat::MessageService> service = service_;
    co_await service->initialize();
}

QCoro::Task<> ChatUserMessageService::dispose() {
    service_->dispose();
    co_return;
}

void ChatUserMessageService::suspendForBackground() {
    core::start(service_->suspendForBackground(), QStringLiteral("message service suspend"));
}

QCoro::Task<> ChatUserMessageService::resumeFromBackground() {
    std::shared_ptr<chat::MessageService> service = service_;
    co_await service->resumeFromBackground();
}

QCoro::Task<> ChatUserMessageService::quickRefreshSubscription() {
    std::shared_ptr<chat::MessageService> service = service_;
    co_await service->quickRefreshSubscription();
}

QCoro::Task<> ChatUserMessageService::processStatusRetryQueueImmediately() {
    std::shared_ptr<chat::MessageService> service = service_;
    co_await service->processStatusRetryQueueImmediately();
}

QCoro::Task<> ChatUserMessageService::reconcileMessageStatuses() {
    std::shared_ptr<chat::MessageService> service = service_;
    co_await service->reconcileMessageStatuses();
}

QCoro::Task<bool> ChatUserMessageService::requestSync() {
    std::shared_ptr<chat::MessageService> service = service_;
    const bool completed = co_await service->requestSync();
    co_return completed;
}

QCoro::Task<bool> ChatUserMessageService::requestSync(qint64 minIntervalMs) {
    std::shared_ptr<chat::MessageService> service = service_;
    const bool completed = co_await service->requestSync(minIntervalMs);
    co_return completed;
}

QCoro::Task<int> ChatUserMessageService::drainBgFailedInserts() {
    std::shared_ptr<chat::MessageService> service = service_;
    const int recovered = co_await service->drainBgFailedInserts();
    co_return recovered;
}

QCoro::Task<> ChatUserMessageService::processFailedReactionIngestQueue() {
    std::shared_ptr<chat::MessageService> service = service_;
    co_await service->processFailedReactionIngestQueue();
}

void ChatUserMessageService::debugStatus() { service_->debugStatus(); }

}  // namespace velm::app
