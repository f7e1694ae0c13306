// The root state's follow-ups of the connectivity feed: deferred downloads 900 ms after an
// online report, the reconnect chain 1 s after one that followed an offline report, and a
// throttled soft recovery 4 s after it.
#include "velm_rodavuz/shell/shell_state.h"

#include "platform/connectivity.h"
#include "velm_chat/services/network/network_health.h"
#include "velm_chat/services/session/secure_token_manager.h"
#include "velm_rodavuz/main/persisted_session.h"
#include "velm_rodavuz/providers/sign_in_state.h"
#include "velm_rodavuz/shell/shell_steps.h"
#include "velm_rodavuz/services/shell_services.h"

#include "platform/preferences.h"

namespace velm::app {

using namespace shell_steps;

void ShellState::initConnectivityMonitoring() {
    // Only reported changes count; consecutive equal lists are one report.
    connectivityConnection_ =
        connect(&platform::Connectivity::instance(), &platform::Connectivity::changed, this, [this](const QStringList& kinds) {
            // The lists are compared with their order, so the same kinds in another order count as
            // a new report.
            if (disposed_ || lastConnectivity_ == kinds) return;
            lastConnectivity_ = kinds;
            launch(onConnectivityChanged(kinds), "connectivity change");
        });
    reachabilityConnection_ = connect(&chat::NetworkHealth::isReachable(), &chat::ReachabilityFlag::changed, this,
                                      [this](bool reachable) { onBackendReachableChanged(reachable); });
}

// The backend can go away and come back while the network stays up (a server restart, a
// captive portal); what failed to send meanwhile goes out again once it answers.
void ShellState::onBackendReachableChanged(bool reachable) {
    if (disposed_) return;
    // A lost network is the connectivity feed's: its reconnect chain resends.
    if (!reachable) {
        // The flag is set only if the network itself is up. Without a network it becomes false,
        // and the backend's return then resends nothing from here.
        backendWasUnreachable_ = chat::NetworkHealth::hasTransport();
        return;
    }
    // The exchange clears the flag even when wasOffline_ stops the resend. In a server restart on
    // a working network, the loss sets the flag, the first return resends once, and a second
    // return finds it false.
    if (!std::exchange(backendWasUnreachable_, false) || wasOffline_) return;
    launch(resendAfterBackendReturned(), "resend after the backend returned");
}

QCoro::Task<> ShellState::resendAfterBackendReturned() {
    if (!isAuthenticated() || !messageService_) co_return;
    Logger::info(QStringLiteral("🔄 Backend reachable again - resending failed messages"));
    co_await deps_.services->processFailedMessagesOnReconnect();
}

QCoro::Task<> ShellState::onConnectivityChanged(QStringList kinds) {
    // A copy of the shared flag stays readable after a wait even if this object is gone, so it is
    // checked before any member is touched again.
    auto alive = alive_;
    // Online unless the list holds only "none"; an empty list (the platform cannot tell) is online.
    const bool online = chat::NetworkHealth::hasAnyTransport(kinds);
    Logger::info(QStringLiteral("🌐 Connectivity changed: ") + kinds.join(QStringLiteral(", ")) +
                 QStringLiteral(" (connected: ") + yesNo(online) + QStringLiteral(")"));
    // Cancelled on each report, so a connection that drops within the delay does not start the
    // reconnect chain.
    reconnectTimer_.cancel();
    std::weak_ptr<bool> weak = alive_;
    if (!online) {
        softRecoveryTimer_.cancel();
        Logger::info(QStringLiteral("📵 Connection lost"));
        // Stays set until reconnectChain() starts, so if an online report gets no further than the
        // timer, the next one arms the chain again.
        wasOffline_ = true;
        if (messageService_) Logger::info(QStringLiteral("📝 Offline mode active - messages will be queued"));
        co_return;
    }
    // Timer callbacks hold the flag weakly: they do nothing once the state is gone or marked dead,
    // and do not prolong the flag's life.
    deferredDownloadsTimer_ = core::clock().singleShot(kDeferredDownloadsMs, [this, weak]() {
        auto a = weak.lock();
        if (a && *a) launch(resumeDeferredDownloads(), "deferred downloads");
    });
    // Recovery comes before the chain is armed, because reconnectChain() clears wasOffline_ and
    // then skips its work when nobody is signed in.
    co_await retryPendingRecoveryOnline();
    if (!*alive) co_return;
    // Counted from the end of the recovery, not from the report.
    if (wasOffline_ && !isReconnectSyncRunning_) {
        reconnectTimer_ = core::clock().singleShot(kReconnectMs, [this, weak]() {
            auto a = weak.lock();
            if (a && *a) launch(reconnectChain(), "reconnect chain");
        });
    }
    // Armed on each online report, also without an offline one before it; the throttles inside
    // decide what really runs.
    softRecoveryTimer_ = core::clock().singleShot(kSoftRecoveryMs, [this, weak]() {
        auto a = weak.lock();
        if (a && *a) launch(runSoftNetworkRecoveryThrottled(), "soft network recovery");
    });
}

QCoro::Task<> ShellState::retryPendingRecoveryOnline() {
    // A user who is signing out is not signed back in.
    auto alive = alive_;
    // Before the start-up recovery has finished, that path owns the flag.
    if (!recoveryPending() || !startupRecoveryDone_ || userSignOutPending_) co_return;
    Logger::info(QStringLiteral("🔄 Network restored + session recovery pending — retrying auth"));
    const bool recovered = co_await recoverOnce();
    if (!*alive) co_return;
    if (recovered) {
        authLine(QStringLiteral("RECOVERY_RETRY: Network restored — recovery succeeded"));
        co_await afterRecoverySucceeded();
        co_return;
    }
    // After a failed recovery the flag is dropped only if no tokens can exist. With tokens the
    // page stays in its loading state and the retry goes on.
    const bool hasTokens = co_await tokensMayExist();
    if (!*alive) co_return;
    if (hasTokens) {
        authLine(QStringLiteral("RECOVERY_RETRY: Network restored but recovery failed — _retrySessionRecovery still owns the flag"));
        co_return;
    }
    setRecoveryPending(false);
    authLine(QStringLiteral("RECOVERY_RETRY: Network restored but no tokens — showing login"));
}

QCoro::Task<> ShellState::resumeDeferredDownloads() {
    if (!isAuthenticated() || !messageService_) co_return;
    co_await attempt(deps_.services->resumeDeferredAutoDownloads(),
                     QStringLiteral("Connectivity: resumeDeferredAutoDownloads skipped: "));
}

QCoro::Task<> ShellState::reconnectChain() {
    auto alive = alive_;
    // There is no wait between this test and setting the flag below, so two chains cannot run side
    // by side.
    if (isReconnectSyncRunning_) co_return;
    Logger::info(QStringLiteral("🔄 Connection restored - syncing messages..."));
    // Cleared at the start rather than the end, so an offline report that arrives during the chain
    // is kept for the next reconnect.
    wasOffline_ = false;
    isReconnectSyncRunning_ = true;
    // The copy keeps the service alive through the waits and also identifies the account for
    // sameAccount().
    std::shared_ptr<UserMessageService> messages = messageService_;
    if (!isAuthenticated() || !messages) {
        Logger::info(QStringLiteral("⚠️ Skipping sync: Auth=") + yesNo(isAuthenticated()) + QStringLiteral(", Service=") +
                     yesNo(messages != nullptr));
        // Released on this path too, or onConnectivityChanged() would not arm another chain.
        isReconnectSyncRunning_ = false;
        co_return;
    }
    ShellServices& services = *deps_.services;
    messages->debugStatus();
    // After each wait the account may have signed out or changed: its disposed service is
    // never started again, and the next account's services are not run for this reconnect.
    const auto sameAccount = [&] { return *alive && messageService_ == messages; };
    try {
        Logger::info(QStringLiteral("🌐 WiFi reconnect: processing the status retry queue"));
        co_await messages->processStatusRetryQueueImmediately();
        Logger::info(QStringLiteral("✅ WiFi reconnect: status retry queue processed"));
        if (sameAccount()) {
            co_await messages->initialize();
            Logger::info(QStringLiteral("✅ Message service re-initialized (includes sync)"));
        }
        if (sameAccount()) co_await services.processFailedMessagesOnReconnect();
        if (sameAccount())
            co_await attempt(services.resumeDeferredAutoDownloads(),
                             QStringLiteral("Reconnect: resumeDeferredAutoDownloads skipped: "));
        if (sameAccount()) {
            // These two refreshes are not waited for, so the chain can end before they do.
            fireAndForget(services.ensureBlockCache(true), QStringLiteral("Reconnect: block cache refresh skipped: "));
            fireAndForget(services.ensureFriendshipCache(true), QStringLiteral("Reconnect: friendship cache refresh skipped: "));
        }
    } catch (...) {
        Logger::error(QStringLiteral("❌ WiFi reconnect sync/retry failed: ") + core::currentExceptionText());
    }
    if (!*alive) co_return;
    if (messageService_ != messages) Logger::info(QStringLiteral("🔄 Reconnect sync stopped: the account changed"));
    // Also reached after an exception or an account change, so a stopped chain does not block the
    // next one.
    isReconnectSyncRunning_ = false;
}

// The two steps are throttled apart, at 2 and 5 minutes going by the log lines. If both last
// succeeded at minute 0, a run at minute 3 refreshes the subscription and skips the full sync.
QCoro::Task<> ShellState::runSoftNetworkRecoveryThrottled() {
    auto alive = alive_;
    if (!startupRecoveryDone_ || !isInForeground_ || !isAuthenticated() || !messageService_) co_return;
    const qint64 now = core::clock().nowMs();
    // A reported network need not be usable yet. A failed probe leaves both time stamps alone, so
    // the next run is not held back by it.
    const bool reachable = co_await chat::NetworkHealth::probe(true);
    if (!*alive) co_return;
    if (!reachable) {
        Logger::info(QStringLiteral("MSG_RECOVERY: soft probe failed — link not usable yet"));
        co_return;
    }
    // Read again, since the account may have signed out during the probe.
    std::shared_ptr<UserMessageService> messages = messageService_;
    if (!messages) co_return;
    if (!lastSoftRealtimeRefreshAtMs_ || now - *lastSoftRealtimeRefreshAtMs_ >= kSoftRealtimeThrottleMs) {
        Logger::info(QStringLiteral("MSG_RECOVERY: soft realtime refresh (throttle=2m)"));
        const bool ok = co_await attempt(messages->quickRefreshSubscription(),
                                         QStringLiteral("MSG_RECOVERY: quickRefreshSubscription failed: "));
        if (!*alive) co_return;
        // Stamped only on success and at its end, so a failed refresh may be tried again in the
        // next run.
        if (ok) lastSoftRealtimeRefreshAtMs_ = core::clock().nowMs();
    }
    if (!lastSoftFullSyncAtMs_ || now - *lastSoftFullSyncAtMs_ >= kSoftFullSyncThrottleMs) {
        Logger::info(QStringLiteral("MSG_RECOVERY: soft full sync (throttle=5m)"));
        bool ok = false;
        try {
            // A false result and an exception both leave the stamp unchanged, so neither uses up
            // the throttle.
            ok = co_await messages->requestSync();
            if (!ok) Logger::warning(QStringLiteral("MSG_RECOVERY: soft sync failed: the pass did not complete"));
        } catch (...) {
            Logger::warning(QStringLiteral("MSG_RECOVERY: soft sync failed: ") + core::currentExceptionText());
        }
        if (!*alive) co_return;
        if (ok) lastSoftFullSyncAtMs_ = core::clock().nowMs();
    } else {
        Logger::info(QStringLiteral("MSG_RECOVERY: soft full sync skipped (") +
                     QString::number((now - *lastSoftFullSyncAtMs_) / 1000) + QStringLiteral("s since last, min 5m)"));
    }
}

}  // namespace velm::app
