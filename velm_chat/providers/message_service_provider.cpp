#include "velm_chat/providers/message_service_provider.h"

#include "core/async.h"
#include "velm_chat/providers/database_provider.h"
#include "velm_chat/providers/encryption_provider.h"
#include "velm_chat/providers/paginated_messages_provider.h"
#include "velm_chat/providers/status_retry_queue_provider.h"
#include "velm_chat/services/messaging/messaging_stack.h"
#include "velm_chat/services/transfer/background_download_manager.h"
#include "velm_chat/services/transfer/media_auto_download_prefs.h"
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

QCoro::Task<std::optional<QString>> startDownload(MediaDownloadRequest request) {
    // The ingest's epoch is the row's own: known, none for a direct conversation.
    auto starting = BackgroundDownloadManager::instance().startMediaDownload(
        request.epoch, true, request.encryptionMetadata, request.mediaUrl, request.messageId, request.messageType,
        request.sizeBytes);
    std::optional<QString> taskId = co_await std::move(starting);
    co_return taskId;
}

// The neighbours of the receiving side. Notifications and the sender's avatar sync are not
// in this program: each says so once. Media downloads follow the auto-download rule. The
// decryption reports and the membership audit are the stack's own.
InboundHooks programHooks() {
    InboundHooks hooks;
    hooks.showGroupedNotification = [](IncomingNotification) -> std::optional<QString> {
        notAvailableOnce(QStringLiteral("NOTIFICATIONS: notifications of incoming messages"));
        return std::nullopt;
    };
    hooks.syncSenderAvatar = [](QString) { notAvailableOnce(QStringLiteral("AVATAR_SYNC: the sender's avatar sync")); };
    hooks.shouldDeferAutoDownload = [](QString type, std::optional<qint64> size) {
        return MediaAutoDownloadPrefs::shouldDeferIncomingAutoMediaDownloadForType(type, size);
    };
    hooks.startMediaDownload = startDownload;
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
