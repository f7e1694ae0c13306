#pragma once

#include "core/clock.h"
#include "velm_chat/services/session/token_refresh_result.h"
#include "velm_login/models/user.h"
#include "velm_rodavuz/services/app_lifecycle.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::supabase {
struct AuthSession;
struct AuthState;
}  // namespace velm::supabase

namespace velm::chat {
class PushSource;
}

namespace velm::app {

class BackendSession;
class ForegroundPushDispatch;
class FrameScheduler;
class ShellServices;
class SignInState;
class UserMessageService;

// What the root state works through; none of it is owned.
struct ShellDependencies {
    using RefreshTokens = std::function<QCoro::Task<chat::TokenRefreshResult>(QString userId, int bufferMinutes,
                                                                                QString caller)>;
    BackendSession* backend = nullptr;
    SignInState* signIn = nullptr;
    ShellServices* services = nullptr;
    // The token refresh; TokenRefreshService::refreshTokens when empty.
    RefreshTokens refreshTokens;
    // The push service's source, whose pushes in the foreground the root state handles;
    // none: nothing is subscribed.
    chat::PushSource* pushSource = nullptr;
};

// The working half of the root state, alive as long as the process: it continues the
// start-up after the first frame, starts and stops the signed-in account's services,
// follows the lifecycle (pause, resume) and the network, keeps the backend session
// refreshed while in the foreground and restores it from the stored tokens.
class ShellState : public QObject {
    Q_OBJECT

public:
    static constexpr qint64 kForegroundRefreshMs = 30000;
    static constexpr int kRefreshBufferMinutes = 180;
    static constexpr int kRecoveryAttempts = 10;
    static constexpr qint64 kResumeFollowUpMs = 5000;
    static constexpr qint64 kDeferredDownloadsMs = 900;
    static constexpr qint64 kReconnectMs = 1000;
    static constexpr qint64 kSoftRecoveryMs = 4000;
    static constexpr qint64 kSoftRealtimeThrottleMs = 120000;
    static constexpr qint64 kSoftFullSyncThrottleMs = 300000;
    // The longest any one step after the first frame may hold up the rest.
    static constexpr qint64 kStartupStepLimitMs = 30000;
    static constexpr qint64 kSessionCallTimeoutMs = 10000;

    explicit ShellState(ShellDependencies deps, QObject* parent = nullptr);
    ~ShellState() override;

    // Follows the connectivity feed and schedules the after-first-frame start-up.
    void initState(FrameScheduler& frames);
    // The start-up after the first frame; never throws.
    QCoro::Task<> afterFirstFrame();
    // Starts what is not running yet for the signed-in user; safe to call repeatedly.
    QCoro::Task<> initUserServices();
    // Every change of the signed-in user (none: signed out).
    QCoro::Task<> onUserChanged(std::optional<login::User> previous, std::optional<login::User> user);
    void didChangeAppLifecycleState(AppLifecycleState state);
    // The user's own sign-out: marked before anything else, so no recovery brings the
    // session back, and the stored tokens cleared before the backend is told.
    QCoro::Task<> signOutByUser();
    // Timers and subscriptions end; the message service and the status queue are disposed.
    void dispose();

    // While set, the sign-in routing keeps showing its loading screen.
    bool recoveryPending() const;
    bool startupRecoveryDone() const { return startupRecoveryDone_; }
    bool foregroundTimerActive() const { return foregroundRefreshTimer_.isActive(); }
    bool isInForeground() const { return isInForeground_; }

Q_SIGNALS:
    void recoveryPendingChanged();

private:
    struct Guarded;

    // Per-user services (shell_state.cpp).
    QCoro::Task<> startMessageServiceGroup(std::shared_ptr<UserMessageService> messages, QString userId);
    QCoro::Task<> stopUserServices();
    QCoro::Task<> storeCurrentUserForBackground(std::optional<login::User> user);
    QCoro::Task<> bindChatDatabase(std::optional<login::User> previous, std::optional<login::User> user);
    void setRecoveryPending(bool pending);
    QCoro::Task<> settleRecoveryFlag();

    // The pushes received in the foreground, from the end of the start-up on.
    void setupForegroundMessageHandling();

    // Lifecycle and tokens (shell_lifecycle.cpp).
    void onPaused();
    QCoro::Task<> recordTokenVersionAtPause();
    QCoro::Task<> onResumed();
    QCoro::Task<> checkTokenVersionAndSync();
    QCoro::Task<> refreshTokenIfNeeded();
    QCoro::Task<> setSupabaseSession(QString refreshToken);
    void startForegroundRefreshTimer();
    void stopForegroundRefreshTimer();
    QCoro::Task<> foregroundRefreshTick();
    QCoro::Task<> onAppResumed();
    QCoro::Task<> resumeSyncChain(std::shared_ptr<UserMessageService> messages);
    QCoro::Task<> resumeFollowUp();

    // Recovery (shell_recovery.cpp).
    QCoro::Task<> coldStartSessionRecovery();
    QCoro::Task<> recoverSessionIfNeeded();
    QCoro::Task<> retrySessionRecovery();
    QCoro::Task<bool> recoverOnce();
    void setupAuthStateListener();
    void onAuthStateChanged(const supabase::AuthState& state);
    QCoro::Task<> recoverAfterSignedOut();
    QCoro::Task<> afterRecoverySucceeded();

    // Connectivity (shell_connectivity.cpp).
    void initConnectivityMonitoring();
    QCoro::Task<> onConnectivityChanged(QStringList kinds);
    QCoro::Task<> retryPendingRecoveryOnline();
    QCoro::Task<> resumeDeferredDownloads();
    QCoro::Task<> reconnectChain();
    QCoro::Task<> runSoftNetworkRecoveryThrottled();
    void onBackendReachableChanged(bool reachable);
    QCoro::Task<> resendAfterBackendReturned();

    QCoro::Task<chat::TokenRefreshResult> refreshTokens(QString userId, int bufferMinutes, QString caller);
    bool isAuthenticated() const;
    std::optional<login::User> currentUser() const;
    // Starts a task nobody awaits, with its failures logged.
    void launch(QCoro::Task<> task, const char* label);

    ShellDependencies deps_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    std::shared_ptr<UserMessageService> messageService_;
    bool notificationsStarted_ = false;
    bool statusRetryQueueStarted_ = false;
    // The account the running per-user services belong to.
    std::optional<QString> servicesUserId_;

    std::optional<qint64> backgroundedAtMicros_;
    AppLifecycleState lifecycleState_ = AppLifecycleState::resumed;
    std::unique_ptr<ForegroundPushDispatch> foregroundPushes_;
    std::optional<int> tokenVersionAtBackground_;
    std::optional<QString> lastFailedRecoveryTokenHash_;
    int recoveryAttemptCount_ = 0;
    core::TimerHandle foregroundRefreshTimer_;
    bool isInForeground_ = true;
    QMetaObject::Connection connectivityConnection_;
    QMetaObject::Connection reachabilityConnection_;
    // The backend stopped answering while the device kept its network (the transport
    // report alone never says so).
    bool backendWasUnreachable_ = false;
    std::optional<QStringList> lastConnectivity_;
    bool wasOffline_ = false;
    bool isReconnectSyncRunning_ = false;
    core::TimerHandle reconnectTimer_;
    core::TimerHandle resumeFollowUpTimer_;
    core::TimerHandle softRecoveryTimer_;
    core::TimerHandle deferredDownloadsTimer_;
    core::TimerHandle avatarCatchupTimer_;
    core::TimerHandle afterFirstFrameTimer_;
    std::optional<qint64> lastSoftRealtimeRefreshAtMs_;
    std::optional<qint64> lastSoftFullSyncAtMs_;
    bool startupRecoveryDone_ = false;
    bool authListenerSet_ = false;
    // The user asked to sign out: no recovery may restore the session until the next sign-in.
    bool userSignOutPending_ = false;
    bool disposed_ = false;
};

}  // namespace velm::app
