#include "velm_chat/providers/message_service_provider.h"

#include "core/async.h"
#include "velm_chat/models/call.h"
#include "velm_chat/providers/call_providers.h"
#include "velm_chat/providers/database_provider.h"
#include "velm_chat/providers/encryption_provider.h"
#include "velm_chat/providers/paginated_messages_provider.h"
#include "velm_chat/providers/status_retry_queue_provider.h"
#include "velm_chat/services/call/call_service.h"
#include "velm_chat/services/friendship/block_service.h"
#include "velm_chat/services/friendship/notification_service.h"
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

}  // namespace

std::function<void(QString)>& senderAvatarSync() {
    thread_local std::function<void(QString)> sync;
    return sync;
}

// The sender's avatar sync is the app's, read when a message arrives. Media downloads follow
// the auto-download rule. The decryption reports and the membership audit are the stack's
// own.
InboundHooks programInboundHooks() {
    InboundHooks hooks;
    hooks.showGroupedNotification = [](IncomingNotification n) -> std::optional<QString> {
        // A sender whose messages the user blocked tells the user nothing.
        if (BlockService::isMessagesBlockedCached(n.senderId)) {
            Logger::info(QStringLiteral("NOTIFICATION: sender's messages are blocked — nothing shown for ") + n.messageId);
            return std::nullopt;
        }
        const std::optional<int> id = NotificationService::instance().showGroupedNotification(
            n.conversationId, n.body, n.messageId, n.senderId, n.senderName,
            MessageNotificationKind{n.isAnnouncement, n.isMention, n.isSystemMessage});
        if (!id) return std::nullopt;
        return QString::number(*id);
    };
    hooks.setReactionScrollTarget = [](QString notificationId, QString messageId) {
        bool ok = false;
        const int id = notificationId.toInt(&ok);
        if (ok) reaction_scroll_target::set(id, messageId);
    };
    hooks.syncSenderAvatar = [](QString senderId) {
        const auto& sync = senderAvatarSync();
        if (sync) sync(std::move(senderId));
        else notAvailableOnce(QStringLiteral("AVATAR_SYNC: the sender's avatar sync"));
    };
    hooks.shouldDeferAutoDownload = [](QString type, std::optional<qint64> size) {
        return MediaAutoDownloadPrefs::shouldDeferIncomingAutoMediaDownloadForType(type, size);
    };
    hooks.startMediaDownload = startDownload;
    return hooks;
}

namespace {

// The call of this thread's engine that has not ended: the heartbeat does not rebuild the
// messages channel under it.
std::optional<QString> activeCallOfThisThread() {
    const CallService* engine = CallServiceHolder::instance().engine();
    if (!engine) return std::nullopt;
    const std::optional<Call>& call = engine->currentCall();
    if (!call || call->state == CallState::ended) return std::nullopt;
    return call->id;
}

}  // namespace

const core::Provider<std::shared_ptr<MessageService>> messageServiceProvider([](const core::ProviderRef& ref) {
    MessagingStackParts parts;
    parts.service.activeCallId = activeCallOfThisThread;
    parts.service.refreshOpenChat = openChatRefresh(ref);
    parts.encryption = ref.read(encryptionServiceProvider);
    // The scope's one durable queue, which outlives every sign-out.
    parts.retryQueueOwner = ref.read(statusRetryQueueServiceProvider);
    parts.service.retryQueue = parts.retryQueueOwner.get();
    parts.hooks = programInboundHooks();
    return buildMessagingStack(*ref.watch(databaseProvider), std::move(parts));
});

}  // namespace velm::chat
