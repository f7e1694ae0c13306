#pragma once

#include "core/clock.h"
#include "velm_rodavuz/services/shell_services.h"

#include <memory>

namespace velm::core {
class ProviderScope;
}
namespace velm::chat {
class CallPlatformSide;
class StatusRetryQueueService;
}

namespace velm::app {

class SocialNotifications;

// The root state's services over the chat library and the application scope's providers.
class ChatShellServices final : public ShellServices {
public:
    // The scope outlives the services.
    explicit ChatShellServices(core::ProviderScope& scope);
    ~ChatShellServices() override;

    QCoro::Task<> settleOwedDeviceRevokes() override;
    QCoro::Task<> registerTransferCallbacks() override;
    QCoro::Task<> initializeMediaPaths() override;
    QCoro::Task<> initializeMessagingFacade() override;
    void armDeviceHeartbeat() override;
    QCoro::Task<> runSessionMaintenance() override;

    std::shared_ptr<UserMessageService> createMessageService() override;

    void startStatusRetryQueue() override;
    QCoro::Task<> processStatusRetryQueueOnForeground() override;
    void disposeStatusRetryQueue() override;

    QCoro::Task<> ensureNoteToSelfChat(QString userId) override;
    void initializeMessageRetry(std::shared_ptr<UserMessageService> messages) override;
    QCoro::Task<> processFailedMessagesOnReconnect() override;
    QCoro::Task<> resyncPendingConversations(int count, std::shared_ptr<UserMessageService> messages) override;

    QCoro::Task<> ensureBlockCache(bool forceRefresh) override;
    void resetBlockCache() override;
    QCoro::Task<> loadSupportUserId() override;
    QCoro::Task<> hydrateFriendships() override;
    QCoro::Task<> ensureFriendshipCache(bool forceRefresh) override;
    QCoro::Task<> subscribeFriendships() override;
    void resetFriendshipCache() override;

    QCoro::Task<> resumeDeferredAutoDownloads() override;
    QCoro::Task<> recoverStaleDownloadRows() override;

    QCoro::Task<> initNotifications() override;
    QCoro::Task<> clearNotificationToken() override;
    void dropNotifications() override;
    QCoro::Task<> triggerNotificationRefresh() override;
    void postSocialEvent(QJsonObject data) override;
    QCoro::Task<> clearNotificationsForConversation(QString chatId) override;

    void initializeAvatarSync() override;
    QCoro::Task<> avatarCursorSync() override;
    QCoro::Task<> subscribeProfileChanges() override;
    QCoro::Task<> clearAvatarCache() override;
    QCoro::Task<> stopPlayback() override;

    void scheduleGroupKeyCatchup(QString userId) override;
    QCoro::Task<> initializeCallService() override;
    bool hasCallService() const override;
    QCoro::Task<> callServiceOnAppResumed() override;
    QCoro::Task<> adoptIncomingCallFromPush(QJsonObject data) override;
    QCoro::Task<> disposeCallService() override;

    QCoro::Task<> sweepRetention() override;
    QCoro::Task<> syncBadge() override;
    QCoro::Task<> clearBadge() override;

    void reloadChatStreams() override;
    void reloadConversationLists() override;
    QCoro::Task<> refreshGroupHeader(QString chatId) override;
    QCoro::Task<> refreshOpenChat(QString chatId) override;

    // The queue while it runs (tests).
    chat::StatusRetryQueueService* statusRetryQueue() const { return statusRetryQueue_.get(); }

private:
    core::ProviderScope& scope_;
    // From the scope's statusRetryQueueServiceProvider once started.
    std::shared_ptr<chat::StatusRetryQueueService> statusRetryQueue_;
    // The social events of the signed-in account, while notifications run.
    std::unique_ptr<SocialNotifications> socialNotifications_;
    // Lives with the signed-in account's call engine: made after it, dropped before it.
    std::unique_ptr<chat::CallPlatformSide> callPlatform_;
    // The resend pass that follows a sign-in by the stuck time.
    core::TimerHandle retryAfterStuck_;
    // False once the services are gone: a task resumed after that touches nothing of theirs.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::app
