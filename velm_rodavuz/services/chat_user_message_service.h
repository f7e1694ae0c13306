#pragma once

#include "velm_rodavuz/services/shell_services.h"

#include <memory>

namespace velm::chat {
class MessageService;
}

namespace velm::app {

// The signed-in account's message service as the root state drives it: the chat
// library's MessageService of the application scope, one instance per sign-in.
class ChatUserMessageService final : public UserMessageService {
public:
    explicit ChatUserMessageService(std::shared_ptr<chat::MessageService> service);

    QCoro::Task<> initialize() override;
    QCoro::Task<> dispose() override;
    void suspendForBackground() override;
    QCoro::Task<> resumeFromBackground() override;
    QCoro::Task<> quickRefreshSubscription() override;
    QCoro::Task<> processStatusRetryQueueImmediately() override;
    QCoro::Task<> reconcileMessageStatuses() override;
    QCoro::Task<bool> requestSync() override;
    QCoro::Task<bool> requestSync(qint64 minIntervalMs) override;
    QCoro::Task<int> drainBgFailedInserts() override;
    QCoro::Task<> processFailedReactionIngestQueue() override;
    void debugStatus() override;

    chat::MessageService& service() const { return *service_; }
    const std::shared_ptr<chat::MessageService>& shared() const { return service_; }

private:
    std::shared_ptr<chat::MessageService> service_;
};

}  // namespace velm::app
