/*
 * Stands in for the shell's services in tests: the work itself is not done, and what the shell
 * asked for can be read back as a list of strings. Calls that return a task go through one
 * CallLog, which can make them fail or wait; the plain void calls append their entry straight to
 * the list. RecordingServices also makes the message services and hands them its own log, so the
 * order of calls across all of them is kept. The log is held by reference and has to outlive them.
 * The session binding keeps a separate list, so its order against the other calls can't be read.
 */
#pragma once

#include "core/async.h"
#include "core/completer.h"
#include "supabase/auth_session.h"
#include "velm_rodavuz/providers/session_controller.h"
#include "velm_rodavuz/providers/sign_in_state.h"
#include "velm_rodavuz/services/backend_session.h"
#include "velm_rodavuz/services/shell_services.h"

#include <QSet>
#include <QStringList>

#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace velm::test {

// Every call of the per-user services, in order, in one list. A step named in `failing`
// throws; one named in `held` waits until released.
class CallLog {
public:
    // The name is taken by value because the coroutine may wait on a gate long after the caller's
    // string is gone. It is logged before anything else, so a failing or held call still shows in
    // the list at the place where it was made.
    QCoro::Task<> step(QString call) {
        calls << call;
        // Checked before the gate, so a name in both sets throws without waiting. The exception
        // leaves the coroutine through its task: the shell meets it when it awaits the task, not
        // when it makes the call.
        if (failing.contains(call)) throw std::runtime_error((call + " failed").toStdString());
        if (auto it = held.find(call); it != held.end()) {
            // A copy of the pointer, since release() takes the entry out of the map while this
            // call is still waiting on the gate.
            std::shared_ptr<core::Completer<void>> gate = it->second;
            co_await gate->wait();
        }
    }
    // Holding a name again puts a new gate in its place, while a call already waiting stays with
    // the gate it took. Release a name before holding it again.
    void hold(const QString& call) { held[call] = std::make_shared<core::Completer<void>>(); }
    // Lets the waiting calls go on and later calls of that name pass at once. A name that isn't
    // held is ignored.
    void release(const QString& call) {
        if (auto it = held.find(call); it != held.end()) {
            auto gate = it->second;
            // Erased before completing, so that resumed code which makes the same call again finds
            // no gate. The local pointer keeps the completer alive until complete() is done.
            held.erase(it);
            gate->complete();
        }
    }
    // The calls since the last take, and forgets them.
    QStringList take() { return std::exchange(calls, {}); }

    // The void service calls append here without step(), so naming one of those in failing or held
    // has no effect.
    QStringList calls;
    QSet<QString> failing;
    std::map<QString, std::shared_ptr<core::Completer<void>>> held;
};

// Message service that writes its own prefix before each call, so that several can share a log:
// msg1.dispose followed by msg2.initialize shows which one was closed and which one opened.
class RecordingMessageService final : public app::UserMessageService {
public:
    RecordingMessageService(CallLog& log, QString name) : log_(log), name_(std::move(name)) {}

    // The task of step() is handed on as it is, so its failure or its wait becomes that of this
    // call.
    QCoro::Task<> initialize() override { return log_.step(name_ + ".initialize"); }
    QCoro::Task<> dispose() override {
        // Set before the step, so it is true even while the dispose is held or after it has
        // failed.
        disposed = true;
        return log_.step(name_ + ".dispose");
    }
    void suspendForBackground() override { log_.calls << name_ + ".suspendForBackground"; }
    QCoro::Task<> resumeFromBackground() override { return log_.step(name_ + ".resumeFromBackground"); }
    QCoro::Task<> quickRefreshSubscription() override { return log_.step(name_ + ".quickRefreshSubscription"); }
    QCoro::Task<> processStatusRetryQueueImmediately() override {
        return log_.step(name_ + ".processStatusRetryQueueImmediately");
    }
    QCoro::Task<> reconcileMessageStatuses() override { return log_.step(name_ + ".reconcileMessageStatuses"); }
    // Answers true once the step is through. A test makes a sync go wrong with an exception, not
    // with a false answer.
    QCoro::Task<bool> requestSync() override {
        co_await log_.step(name_ + ".requestSync");
        co_return true;
    }
    // The interval becomes part of the entry: a throttled sync reads msg1.requestSync(15000) and
    // can't be taken for the plain one. To fail or hold it, use that full name.
    QCoro::Task<bool> requestSync(qint64 minIntervalMs) override {
        co_await log_.step(name_ + ".requestSync(" + QString::number(minIntervalMs) + ")");
        co_return true;
    }
    QCoro::Task<int> drainBgFailedInserts() override {
        co_await log_.step(name_ + ".drainBgFailedInserts");
        co_return 0;
    }
    QCoro::Task<> processFailedReactionIngestQueue() override {
        return log_.step(name_ + ".processFailedReactionIngestQueue");
    }
    void debugStatus() override { log_.calls << name_ + ".debugStatus"; }

    bool disposed = false;

private:
    CallLog& log_;
    QString name_;
};

// The shell's services, recording each call; message services are "msg1", "msg2", ...
class RecordingServices final : public app::ShellServices {
public:
    explicit RecordingServices(CallLog& log) : log_(log) {}

    QCoro::Task<> settleOwedDeviceRevokes() override { return log_.step("settleOwedDeviceRevokes"); }
    QCoro::Task<> registerTransferCallbacks() override { return log_.step("registerTransferCallbacks"); }
    QCoro::Task<> initializeMediaPaths() override { return log_.step("initializeMediaPaths"); }
    QCoro::Task<> initializeMessagingFacade() override { return log_.step("initializeMessagingFacade"); }
    void armDeviceHeartbeat() override { log_.calls << "armDeviceHeartbeat"; }
    QCoro::Task<> runSessionMaintenance() override { return log_.step("runSessionMaintenance"); }
    // The number comes from the size before the push, so the first service is msg1. Making a
    // service is not logged; the calls on it are.
    std::shared_ptr<app::UserMessageService> createMessageService() override {
        auto service = std::make_shared<RecordingMessageService>(log_, "msg" + QString::number(created.size() + 1));
        // The list shares ownership, so a test can still look at a service the shell has let go
        // of, and the numbers nameOf() works out don't shift.
        created.push_back(service);
        return service;
    }
    void startStatusRetryQueue() override { log_.calls << "startStatusRetryQueue"; }
    QCoro::Task<> processStatusRetryQueueOnForeground() override {
        return log_.step("processStatusRetryQueueOnForeground");
    }
    void disposeStatusRetryQueue() override { log_.calls << "disposeStatusRetryQueue"; }
    QCoro::Task<> ensureNoteToSelfChat(QString userId) override { return log_.step("ensureNoteToSelfChat " + userId); }
    void initializeMessageRetry(std::shared_ptr<app::UserMessageService> messages) override {
        log_.calls << "initializeMessageRetry " + nameOf(messages);
    }
    QCoro::Task<> processFailedMessagesOnReconnect() override { return log_.step("processFailedMessagesOnReconnect"); }
    // Both arguments go into the entry: three conversations on the first service read
    // "resyncPendingConversations 3 msg1".
    QCoro::Task<> resyncPendingConversations(int count, std::shared_ptr<app::UserMessageService> messages) override {
        return log_.step("resyncPendingConversations " + QString::number(count) + " " + nameOf(messages));
    }
    // A forced refresh gets an entry of its own, so a test can tell which of the two was asked
    // for.
    QCoro::Task<> ensureBlockCache(bool forceRefresh) override {
        return log_.step(forceRefresh ? "ensureBlockCache forced" : "ensureBlockCache");
    }
    void resetBlockCache() override { log_.calls << "resetBlockCache"; }
    QCoro::Task<> loadSupportUserId() override { return log_.step("loadSupportUserId"); }
    QCoro::Task<> hydrateFriendships() override { return log_.step("hydrateFriendships"); }
    QCoro::Task<> ensureFriendshipCache(bool forceRefresh) override {
        return log_.step(forceRefresh ? "ensureFriendshipCache forced" : "ensureFriendshipCache");
    }
    QCoro::Task<> subscribeFriendships() override { return log_.step("subscribeFriendships"); }
    void resetFriendshipCache() override { log_.calls << "resetFriendshipCache"; }
    QCoro::Task<> resumeDeferredAutoDownloads() override { return log_.step("resumeDeferredAutoDownloads"); }
    QCoro::Task<> recoverStaleDownloadRows() override { return log_.step("recoverStaleDownloadRows"); }
    QCoro::Task<> initNotifications() override { return log_.step("initNotifications"); }
    QCoro::Task<> clearNotificationToken() override { return log_.step("clearNotificationToken"); }
    void dropNotifications() override { log_.calls << "dropNotifications"; }
    QCoro::Task<> triggerNotificationRefresh() override { return log_.step("triggerNotificationRefresh"); }
    QCoro::Task<> clearNotificationsForConversation(QString chatId) override {
        return log_.step("clearNotificationsForConversation " + chatId);
    }
    void initializeAvatarSync() override { log_.calls << "initializeAvatarSync"; }
    QCoro::Task<> avatarCursorSync() override { return log_.step("avatarCursorSync"); }
    QCoro::Task<> subscribeProfileChanges() override { return log_.step("subscribeProfileChanges"); }
    QCoro::Task<> clearAvatarCache() override { return log_.step("clearAvatarCache"); }
    QCoro::Task<> stopPlayback() override { return log_.step("stopPlayback"); }
    void scheduleGroupKeyCatchup(QString userId) override { log_.calls << "scheduleGroupKeyCatchup " + userId; }
    QCoro::Task<> initializeCallService() override {
        // Set before the step, so hasCallService() is true while the initialisation is held and
        // stays true if it fails.
        callService = true;
        return log_.step("initializeCallService");
    }
    bool hasCallService() const override { return callService; }
    QCoro::Task<> callServiceOnAppResumed() override { return log_.step("callServiceOnAppResumed"); }
    QCoro::Task<> adoptIncomingCallFromPush(QJsonObject data) override {
        // A push without a callId leaves an entry that ends in a space, since a missing value
        // reads as an empty string.
        return log_.step("adoptIncomingCallFromPush " + data.value("callId").toString());
    }
    void postSocialEvent(QJsonObject data) override { log_.calls << "postSocialEvent " + data.value("actorId").toString(); }
    QCoro::Task<> disposeCallService() override {
        // Cleared before the step, so the call service counts as gone even if disposing of it
        // fails.
        callService = false;
        return log_.step("disposeCallService");
    }
    QCoro::Task<> sweepRetention() override { return log_.step("sweepRetention"); }
    QCoro::Task<> syncBadge() override { return log_.step("syncBadge"); }
    QCoro::Task<> clearBadge() override { return log_.step("clearBadge"); }
    void reloadChatStreams() override { log_.calls << "reloadChatStreams"; }
    void reloadConversationLists() override { log_.calls << "reloadConversationLists"; }
    QCoro::Task<> refreshGroupHeader(QString chatId) override { return log_.step("refreshGroupHeader " + chatId); }
    QCoro::Task<> refreshOpenChat(QString chatId) override { return log_.step("refreshOpenChat " + chatId); }

    std::vector<std::shared_ptr<RecordingMessageService>> created;
    // Tests also set this directly, to have a call service or lack one without running its
    // initialisation.
    bool callService = false;

private:
    // Finds the service by identity and turns its index back into its number: index 0 gives msg1.
    // A null pointer, or a service that was not made here, gives "?".
    QString nameOf(const std::shared_ptr<app::UserMessageService>& messages) const {
        for (std::size_t i = 0; i < created.size(); ++i)
            if (created[i] == messages) return "msg" + QString::number(i + 1);
        return "?";
    }
    CallLog& log_;
};

// Records the chat database binding.
class RecordingBinding final : public app::SessionBinding {
public:
    // Answers no account even after writeAccount(): writes are recorded, not kept.
    QCoro::Task<std::optional<chat::AccountId>> readAccount() override { co_return std::nullopt; }
    QCoro::Task<> writeAccount(chat::AccountId account) override {
        calls << "write " + account.owner();
        co_return;
    }
    QCoro::Task<> clearAccount() override {
        calls << "clear";
        co_return;
    }
    QCoro::Task<bool> install(chat::AccountId account) override {
        calls << "install " + account.owner();
        co_return true;
    }
    QCoro::Task<> uninstall() override {
        calls << "uninstall";
        co_return;
    }
    QStringList calls;
};

}  // namespace velm::test
