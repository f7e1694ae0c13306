#include "velm_chat/providers/message_service_provider.h"

#include "core/async.h"
#include "velm_chat/providers/database_provider.h"
#include "velm_chat/providers/encryption_provider.h"
#include "velm_chat/providers/paginated_messages_provider.h"
#include "velm_chat/providers/status_retry_queue_provider.h"
#include "velm_chat/services/messaging/messaging_stack.h"
#include "velm_chat/utils/logger.h"

#include <QSet>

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

// One line, the first time a neighbour this program does not have is asked for.
void notAvailableOnce(const QString& what) {
    static QSet<QString> told;
    if (told.contains(what)) return;
    told.insert(what);
    Logger::info(what + QStringLiteral(": not available in this program"));
}

// The neighbours of the receiving side. Notifications, the sender's avatar sync and automatic
// media downloads are not in this program: each says so once, and an automatic download
// waits for the user (deferred). The decryption reports and the membership audit are the
// stack's own.
InboundHooks programHooks() {
    InboundHooks hooks;
    hooks.showGroupedNotification = [](IncomingNotification) -> std::optional<QString> {
        notAvailableOnce(QStringLiteral("NOTIFICATIONS: notifications of incoming messages"));
        return std::nullopt;
    };
    hooks.syncSenderAvatar = [](QString) { notAvailableOnce(QStringLiteral("AVATAR_SYNC: the sender's avatar sync")); };
    hooks.shouldDeferAutoDownload = [](QString, std::optional<qint64>) {
        notAvailableOnce(QStringLiteral("AUTO_DOWNLOAD: automatic media downloads"));
        return true;
    };
    return hooks;
}

}  // namespace

const core::Provider<std::shared_ptr<MessageService>> messageServiceProvider([](const core::ProviderRef& ref) {
    MessagingStackParts parts;
    parts.service.refreshOpenChat = openChatRefresh(ref);
    parts.encryption = ref.read(encryptionServiceProvider);
    // The scope's one durable queue, which outlives every sign-out.
    parts.retryQueueOwner = ref.read(statusRetryQueueServiceProvider);
    parts.service.retryQueue = parts.retryQueueOwner.get();
    parts.hooks = programHooks();
    return buildMessagingStack(*ref.watch(databaseProvider), std::move(parts));
});

}  // namespace velm::chat
