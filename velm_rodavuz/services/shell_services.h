#pragma once

#include <QJsonObject>
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::app {

// The signed-in account's message service, as the shell starts, pauses and stops it. One
// instance serves one account: the shell asks for a new one at every sign-in.
class UserMessageService {
public:
    virtual ~UserMessageService() = default;
    // Realtime channels, timers and the catch-up sync; may run again after a reconnect.
    virtual QCoro::Task<> initialize() = 0;
    virtual QCoro::Task<> dispose() = 0;
    // Returns at once; the service suspends after its own grace unless resumed first.
    virtual void suspendForBackground() = 0;
    virtual QCoro::Task<> resumeFromBackground() = 0;
    virtual QCoro::Task<> quickRefreshSubscription() = 0;
    virtual QCoro::Task<> processStatusRetryQueueImmediately() = 0;
    virtual QCoro::Task<> reconcileMessageStatuses() = 0;
    // One catch-up sync through the sync coordinator, which runs one pass at a time.
    virtual QCoro::Task<bool> requestSync() = 0;
    // The same, or true at once when the last pass ended less than minIntervalMs ago.
    virtual QCoro::Task<bool> requestSync(qint64 minIntervalMs) = 0;
    // Rows that background work failed to store, stored now; answers how many.
    virtual QCoro::Task<int> drainBgFailedInserts() = 0;
    virtual QCoro::Task<> processFailedReactionIngestQueue() = 0;
    virtual void debugStatus() = 0;
};

// Everything else the root state starts, refreshes and stops around the signed-in
// account, and the process-wide steps after the first frame. Operations that can fail
// throw; the root state catches and logs each one where it calls it.
class ShellServices {
public:
    virtual ~ShellServices() = default;

    // After the first frame, once per process, first of all: the device revokes that
    // sign-outs could not make, with the sessions they kept for that.
    virtual QCoro::Task<> settleOwedDeviceRevokes() = 0;
    virtual QCoro::Task<> registerTransferCallbacks() = 0;
    virtual QCoro::Task<> initializeMediaPaths() = 0;
    virtual QCoro::Task<> initializeMessagingFacade() = 0;
    // Registers this device for the account signed in now and arms its heartbeat.
    virtual void armDeviceHeartbeat() {}
    virtual QCoro::Task<> runSessionMaintenance() = 0;

    // A new message service for the signed-in account.
    virtual std::shared_ptr<UserMessageService> createMessageService() = 0;

    virtual void startStatusRetryQueue() = 0;
    virtual QCoro::Task<> processStatusRetryQueueOnForeground() = 0;
    virtual void disposeStatusRetryQueue() = 0;

    virtual QCoro::Task<> ensureNoteToSelfChat(QString userId) = 0;
    virtual void initializeMessageRetry(std::shared_ptr<UserMessageService> messages) = 0;
    virtual QCoro::Task<> processFailedMessagesOnReconnect() = 0;
    virtual QCoro::Task<> resyncPendingConversations(int count, std::shared_ptr<UserMessageService> messages) = 0;

    virtual QCoro::Task<> ensureBlockCache(bool forceRefresh) = 0;
    virtual void resetBlockCache() = 0;
    virtual QCoro::Task<> loadSupportUserId() = 0;
    virtual QCoro::Task<> hydrateFriendships() = 0;
    virtual QCoro::Task<> ensureFriendshipCache(bool forceRefresh) = 0;
    virtual QCoro::Task<> subscribeFriendships() = 0;
    virtual void resetFriendshipCache() = 0;

    virtual QCoro::Task<> resumeDeferredAutoDownloads() = 0;
    virtual QCoro::Task<> recoverStaleDownloadRows() = 0;

    // The notification service of the signed-in account: set up, its push token removed
    // from the backend, and the instance dropped so the next account gets a fresh one.
    virtual QCoro::Task<> initNotifications() = 0;
    virtual QCoro::Task<> clearNotificationToken() = 0;
    virtual void dropNotifications() = 0;
    virtual QCoro::Task<> triggerNotificationRefresh() = 0;
    virtual QCoro::Task<> clearNotificationsForConversation(QString chatId) = 0;
    // A social event's push data ("messageEvent", "actorName", ...) as its notification.
    virtual void postSocialEvent(QJsonObject data) = 0;

    virtual void initializeAvatarSync() = 0;
    virtual QCoro::Task<> avatarCursorSync() = 0;
    virtual QCoro::Task<> subscribeProfileChanges() = 0;
    virtual QCoro::Task<> clearAvatarCache() = 0;
    // Stops and releases the voice-note and audio-document players: nothing of the old
    // account's audio goes on playing, and their bars close.
    virtual QCoro::Task<> stopPlayback() = 0;

    virtual void scheduleGroupKeyCatchup(QString userId) = 0;
    // The process's call service and the call audio coordinator.
    virtual QCoro::Task<> initializeCallService() = 0;
    // False while no call service exists.
    virtual bool hasCallService() const = 0;
    virtual QCoro::Task<> callServiceOnAppResumed() = 0;
    // A "call.invite" push received in the foreground, brought into the call engine.
    virtual QCoro::Task<> adoptIncomingCallFromPush(QJsonObject data) = 0;
    // Ends any call and drops the account's call service, so the next account gets its own.
    virtual QCoro::Task<> disposeCallService() = 0;

    virtual QCoro::Task<> sweepRetention() = 0;
    virtual QCoro::Task<> syncBadge() = 0;
    virtual QCoro::Task<> clearBadge() = 0;

    // Tables marked changed and the chat and message streams reloaded.
    virtual void reloadChatStreams() = 0;
    // Every message list and the conversation list, after the bound database changed.
    virtual void reloadConversationLists() = 0;
    // The open chat's header (a group's members and name) and its loaded messages.
    virtual QCoro::Task<> refreshGroupHeader(QString chatId) = 0;
    virtual QCoro::Task<> refreshOpenChat(QString chatId) = 0;
};

}  // namespace velm::app
