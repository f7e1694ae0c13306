#include "velm_chat/providers/message_service_provider.h"

#include "core/async.h"
#include "velm_chat/providers/database_provider.h"
#include "velm_chat/providers/encryption_provider.h"
#include "velm_chat/providers/paginated_messages_provider.h"
#include "velm_chat/providers/status_retry_queue_provider.h"
#include "velm_chat/services/messaging/messaging_stack.h"

namespace velm::chat {

namespace {

QCoro::Task<> refreshWindow(std::shared_ptr<PaginatedMessagesNotifier> notifier) {
    co_await notifier->refreshPreservingLoadedWindow();
}

// Reads the open chat's loaded window again after a background write; nothing once this
// build is gone.
std::function<void(const QString&)> openChatRefresh(const core::ProviderRef& ref) {
    return [ref, life = ref.life()](const QString& chatId) {
        if (life.expired()) return;
        core::start(refreshWindow(ref.read(paginatedMessagesProvider(chatId))), QStringLiteral("open chat refresh"));
    };
}

}  // namespace

const core::Provider<std::shared_ptr<MessageService>> messageServiceProvider([](const core::ProviderRef& ref) {
    MessagingStackParts parts;
    parts.service.refreshOpenChat = openChatRefresh(ref);
    parts.encryption = ref.read(encryptionServiceProvider);
    // The scope's one durable queue, which outlives every sign-out.
    parts.service.retryQueue = ref.read(statusRetryQueueServiceProvider).get();
    return buildMessagingStack(*ref.watch(databaseProvider), std::move(parts));
});

}  // namespace velm::chat
