// The root state's lifecycle: pause and resume, the foreground token timer, tokens that
// another process refreshed meanwhile, and the resume chain.
#include "velm_rodavuz/shell/shell_state.h"

#include "platform/preferences.h"
#include "supabase/auth_session.h"
#include "velm_chat/services/data/active_chat_manager.h"
#include "velm_chat/services/session/file_lock_manager.h"
#include "velm_chat/services/session/secure_token_manager.h"
#include "velm_chat/utils/auth_logger.h"
#include "velm_rodavuz/providers/sign_in_state.h"
#include "velm_rodavuz/shell/shell_steps.h"
#include "velm_rodavuz/services/backend_session.h"
#include "velm_rodavuz/services/shell_services.h"

#include <stdexcept>

namespace velm::app {

using namespace shell_steps;
using chat::AuthLogger;
using chat::SecureTokenManager;

namespace {

QCoro::Task<> refreshFriendshipsOnResume(ShellServices* services) {
    platform::Preferences& prefs = platform::Preferences::instance();
    if (prefs.getBool(QStringLiteral("friendship_cache_stale")).value_or(false)) {
        // Removed before the refresh starts, so a mark set while it runs survives for the next
        // resume.
        prefs.remove(QStringLiteral("friendship_cache_stale"));
        co_await attempt(services->ensureFriendshipCache(true), QStringLiteral("Resume: friendship cache refresh skipped: "));
    }
    co_await attempt(services->subscribeFriendships(), QStringLiteral("Resume: friendship realtime resubscribe skipped: "));
}

// Drops the result of requestSync(), so for resumeFollowUp() only an exception makes the pass a
// failure.
QCoro::Task<> syncOnce(std::shared_ptr<UserMessageService> messages) { co_await messages->requestSync(); }

// Under the file lock: the stored tokens are read again, since another process may have
// spent the given refresh token while this one waited.
QCoro::Task<> setSessionLocked(BackendSession* backend, QString refreshToken, std::shared_ptr<bool> alive) {
    AuthLogger::trail(AuthLogger::logLock(QStringLiteral("acquired"), QStringLiteral("main_setSupabaseSession")));
    const std::optional<chat::SecureTokenData> stored = co_await SecureTokenManager::readTokens();
    QString token = refreshToken;
    // If the caller passed token A and another process has used it and stored B meanwhile, the
    // refresh below is made with B.
    if (stored && stored->refreshToken != refreshToken) {
        Logger::info(QStringLiteral("🔄 Token already updated by another process, using latest"));
        authLine(QStringLiteral("SET_SESSION: Token changed during lock wait, using latest"));
        token = stored->refreshToken;
    }
    // Checked before the raw backend pointer is used, since waiting for the lock and the read may
    // have outlasted its owner.
    if (!*alive) co_return;
    QCoro::Task<std::optional<supabase::AuthSession>> refreshing = backend->refreshSession(token);
    const std::optional<supabase::AuthSession> session =
        co_await core::withTimeout(std::move(refreshing), ShellState::kSessionCallTimeoutMs);
    // A refresh that answers no session restored nothing: it is a failure, not an "OK".
    if (!session) throw std::runtime_error("the refresh answered no session");
    Logger::info(QStringLiteral("✅ Supabase session restored successfully"));
    authLine(QStringLiteral("SET_SESSION: OK session restored"));
    // An answer without a refresh token keeps the one just used, so the stored token is not
    // overwritten with an empty one.
    const QString refresh = session->refreshToken.isEmpty() ? token : session->refreshToken;
    // alive is not asked again before this write: the refresh has replaced the session's tokens,
    // and they must reach storage even if the shell went away meanwhile.
    co_await SecureTokenManager::writeTokens(session->accessToken, refresh, session->user.id);
    const int saved = co_await SecureTokenManager::getCurrentVersion();
    authLine(QStringLiteral("SET_SESSION: Saved new tokens version=") + QString::number(saved) +
             QStringLiteral(" refresh=") + AuthLogger::tokenHash(refresh));
    AuthLogger::trail(AuthLogger::logLock(QStringLiteral("released"), QStringLiteral("main_setSupabaseSession")));
}

}  // namespace

void ShellState::didChangeAppLifecycleState(AppLifecycleState state) {
    if (disposed_) return;
    lifecycleState_ = state;
    // Only an active window shows a chat: nothing is read on arrival behind it.
    chat::ActiveChatManager::instance().setWindowActive(state == AppLifecycleState::resumed);
    // Only paused starts the background work. The last three states leave the timers and tokens
    // alone, so going from inactive back to resumed runs onResumed() without a pause before it.
    switch (state) {
    case AppLifecycleState::paused:
        onPaused();
        return;
    case AppLifecycleState::resumed:
        launch(onResumed(), "app resumed");
        return;
    case AppLifecycleState::inactive:
    case AppLifecycleState::hidden:
    case AppLifecycleState::detached:
        return;
    }
}

void ShellState::onPaused() {
    // Both timers would start network work for an app that is no longer in front.
    softRecoveryTimer_.cancel();
    resumeFollowUpTimer_.cancel();
    // Set at once, because an onResumed() still waiting for its token checks reads this flag
    // before it starts the timer.
    isInForeground_ = false;
    stopForegroundRefreshTimer();
    backgroundedAtMicros_ = core::clock().nowMicros();
    Logger::info(QStringLiteral("App backgrounded at ") + QString::number(*backgroundedAtMicros_ / 1000));
    AuthLogger::trail(AuthLogger::logLifecycle(QStringLiteral("App paused (backgrounded), _isInForeground=false")));
    AuthLogger::trail(AuthLogger::logSessionState(QStringLiteral("LIFECYCLE_PAUSE")));
    // Reading storage has to wait, so the version is recorded in a task of its own while the rest
    // of the pause completes.
    launch(recordTokenVersionAtPause(), "token version at pause");
    if (messageService_) messageService_->suspendForBackground();
}

QCoro::Task<> ShellState::recordTokenVersionAtPause() {
    auto alive = alive_;
    const std::optional<chat::SecureTokenData> tokens = co_await SecureTokenManager::readTokens();
    if (!*alive) co_return;
    // With no stored tokens the version is empty, which checkTokenVersionAndSync() treats as
    // unchanged.
    tokenVersionAtBackground_ = tokens ? std::optional<int>(tokens->version) : std::nullopt;
    Logger::info(QStringLiteral("Saved token version: ") + (tokens ? QString::number(tokens->version) : QStringLiteral("null")));
}

// The order matters: tokens stored by another process are taken over first, then a missing session
// is restored, and only then do the timer and the resume chain start, which work with that
// session.
QCoro::Task<> ShellState::onResumed() {
    auto alive = alive_;
    isInForeground_ = true;
    AuthLogger::trail(AuthLogger::logLifecycle(QStringLiteral("App resumed, _isInForeground=true")));
    AuthLogger::trail(AuthLogger::logSessionState(QStringLiteral("LIFECYCLE_RESUME")));
    co_await checkTokenVersionAndSync();
    if (!*alive) co_return;
    co_await refreshTokenIfNeeded();
    if (!*alive) co_return;
    // The app may have been paused again during the two waits; a timer started now would run in
    // the background.
    if (!isInForeground_) {
        authLine(QStringLiteral("LIFECYCLE_RESUME: Skipping timer start — app already paused again"));
        co_return;
    }
    // Without a user there is nothing to refresh, but the resume chain still runs and decides for
    // itself how far to go.
    if (currentUser()) startForegroundRefreshTimer();
    launch(onAppResumed(), "resume chain");
}

QCoro::Task<> ShellState::checkTokenVersionAndSync() {
    auto alive = alive_;
    try {
        const std::optional<chat::SecureTokenData> stored = co_await SecureTokenManager::readTokens();
        if (!*alive) co_return;
        // A missing side gives nothing to compare: no stored tokens, or no version recorded at a
        // pause.
        if (!stored || !tokenVersionAtBackground_ || stored->version == *tokenVersionAtBackground_) {
            Logger::info(QStringLiteral("Token version unchanged, auth state is current"));
            co_return;
        }
        const QString change = QString::number(*tokenVersionAtBackground_) + QStringLiteral(" -> ") +
                               QString::number(stored->version);
        Logger::info(QStringLiteral("TOKEN VERSION CHANGED: ") + change);
        authLine(QStringLiteral("TOKEN_VERSION_CHANGED: ") + change);
        const std::optional<supabase::AuthSession> session = deps_.backend->currentSession();
        // The log gets hashes of the refresh tokens, enough to see whether they match without
        // writing them out.
        const QString sdkHash = AuthLogger::tokenHash(session ? std::optional<QString>(session->refreshToken) : std::nullopt);
        const QString storedHash = AuthLogger::tokenHash(stored->refreshToken);
        authLine(QStringLiteral("TOKEN_VERSION_CHECK: SDK_refresh=") + sdkHash + QStringLiteral(" stored_refresh=") +
                 storedHash);
        // Say the pause recorded version 7 and storage now holds 8. If the session has the stored
        // refresh token, this process made the change itself. If there is no session, or it ends
        // within 2 minutes, the stored token is used to restore it. A session that lasts longer is
        // kept although its tokens differ.
        if (session && session->refreshToken == stored->refreshToken) {
            authLine(QStringLiteral(
                "TOKEN_VERSION_CHECK: SDK matches stored tokens — SKIPPING setSession (same-isolate refresh)"));
        } else if (!session || expiresWithin(*session, 2)) {
            authLine(QStringLiteral("TOKEN_VERSION_CHECK: SDK needs sync (sdk_session=") + yesNo(session.has_value()) +
                     QStringLiteral(") — calling setSession"));
            co_await setSupabaseSession(stored->refreshToken);
            if (!*alive) co_return;
        } else {
            authLine(QStringLiteral("TOKEN_VERSION_CHECK: SDK session still valid — SKIPPING setSession"));
        }
        // The new baseline on all three paths, so another resume without a pause between does not
        // repeat the work.
        tokenVersionAtBackground_ = stored->version;
        Logger::info(QStringLiteral("Auth state synchronized with new tokens"));
    } catch (...) {
        const QString error = core::currentExceptionText();
        Logger::error(QStringLiteral("Error checking token version: ") + error);
        authLine(QStringLiteral("TOKEN_VERSION_CHECK: ERROR ") + error);
    }
}

// Restores the session under the lock shared between processes. Errors end here in the log, so a
// caller that needs to know the outcome has to look at the backend's current session.
QCoro::Task<> ShellState::setSupabaseSession(QString refreshToken) {
    auto alive = alive_;
    try {
        const int version = co_await SecureTokenManager::getCurrentVersion();
        Logger::info(QStringLiteral("Restoring Supabase session with latest tokens..."));
        AuthLogger::trail(AuthLogger::logSetSession(refreshToken, version));
        // The action captures the backend, the token and the flag instead of this, because it may
        // still be waiting for the lock when this object goes away.
        BackendSession* backend = deps_.backend;
        std::function<QCoro::Task<>()> action = [backend, refreshToken, alive]() {
            // A plain function taking its arguments by value, so the coroutine owns its copies and
            // does not depend on the lambda's captures.
            return setSessionLocked(backend, refreshToken, alive);
        };
        co_await chat::FileLockManager::withLock<void>(action);
    } catch (...) {
        const QString error = core::currentExceptionText();
        Logger::error(QStringLiteral("❌ Failed to set Supabase session: ") + error);
        authLine(QStringLiteral("SET_SESSION: FAILED error: ") + error);
    }
}

// Sorts the resume into cases. A session with time left is kept and storage brought in line with
// it; one that expires soon is left to the foreground timer; with no session, the stored tokens
// are used to restore it, after a refresh if the access token has run out.
QCoro::Task<> ShellState::refreshTokenIfNeeded() {
    auto alive = alive_;
    try {
        const std::optional<supabase::AuthSession> session = deps_.backend->currentSession();
        const std::optional<chat::SecureTokenData> stored = co_await SecureTokenManager::readTokens();
        if (!*alive) co_return;
        // A missing session counts as expiring, so the branch below needs both a session and
        // enough time left on it.
        const bool expiring = !session || expiresWithin(*session, refreshMarginMinutes(*session, kRefreshBufferMinutes));
        authLine(QStringLiteral("RESUME_REFRESH: Check — hasSession=") + yesNo(session.has_value()) +
                 QStringLiteral(" isExpiring=") + yesNo(expiring) + QStringLiteral(" hasTokens=") +
                 yesNo(stored.has_value()) + QStringLiteral(" tokenVersion=") +
                 (stored ? QString::number(stored->version) : QStringLiteral("null")));
        if (session && !expiring) {
            // The session in memory wins over storage here. Fields it leaves empty, the refresh
            // token or the user id, are filled from the stored record; if nothing is stored,
            // nothing is written.
            if (stored && stored->accessToken != session->accessToken) {
                authLine(QStringLiteral(
                    "RESUME_REFRESH: SDK has valid session with different tokens than storage — saving SDK tokens to storage"));
                const QString refresh = session->refreshToken.isEmpty() ? stored->refreshToken : session->refreshToken;
                const QString userId = session->user.id.isEmpty() ? stored->userId : session->user.id;
                co_await SecureTokenManager::writeTokens(session->accessToken, refresh, userId);
                authLine(QStringLiteral("RESUME_REFRESH: Storage updated with SDK tokens"));
            } else {
                authLine(QStringLiteral("RESUME_REFRESH: No refresh needed — session valid"));
            }
            co_return;
        }
        // onResumed() starts that timer right after this returns, provided the app is still in
        // front and a user is present.
        if (session) {
            authLine(QStringLiteral("RESUME_REFRESH: SDK session expiring within 3h — the foreground timer refreshes it"));
            co_return;
        }
        if (!stored) {
            authLine(QStringLiteral("RESUME_REFRESH: No session and no stored tokens — user must log in"));
            co_return;
        }
        // Restoring from storage now would sign the user back in during a sign-out.
        if (userSignOutPending_) co_return;
        Logger::info(QStringLiteral("RESUME_REFRESH: SDK session is null — recovering from storage"));
        authLine(QStringLiteral("RESUME_REFRESH: stored token version=") + QString::number(stored->version));
        // The margin is 0, so a token with one minute left is not refreshed here but goes to
        // setSupabaseSession() further down.
        if (SecureTokenManager::isTokenExpiringSoon(stored->accessToken, 0)) {
            authLine(QStringLiteral("RESUME_REFRESH: Stored token expired — calling TokenRefreshService"));
            const chat::TokenRefreshResult result =
                co_await refreshTokens(stored->userId, refreshMarginMinutes(stored->accessToken, 0, kRefreshBufferMinutes),
                                       QStringLiteral("app_resume"));
            if (!*alive) co_return;
            // A success without a refresh token is treated as a failure, since there is nothing to
            // restore the session with.
            if (!result.success || result.refreshToken.isEmpty()) {
                authLine(QStringLiteral("RESUME_REFRESH: FAILED — success=") + yesNo(result.success) +
                         QStringLiteral(" error=") + result.error);
                co_return;
            }
            // The refresh may have given the backend a session already; setting it again would
            // spend another refresh token for nothing.
            if (!deps_.backend->currentSession()) {
                authLine(QStringLiteral("RESUME_REFRESH: Setting SDK session after token refresh"));
                co_await setSupabaseSession(result.refreshToken);
                if (!*alive) co_return;
            } else {
                authLine(QStringLiteral("RESUME_REFRESH: SDK already recovered during refresh — skipping setSession"));
            }
            Logger::info(QStringLiteral("RESUME_REFRESH: OK"));
            authLine(QStringLiteral("RESUME_REFRESH: OK — token refreshed and session restored"));
            co_return;
        }
        authLine(QStringLiteral("RESUME_REFRESH: Restoring SDK session from valid stored tokens"));
        co_await setSupabaseSession(stored->refreshToken);
        if (!*alive) co_return;
        Logger::info(QStringLiteral("RESUME_REFRESH: OK"));
        authLine(QStringLiteral("RESUME_REFRESH: OK — session restored from storage"));
    } catch (...) {
        const QString error = core::currentExceptionText();
        Logger::error(QStringLiteral("RESUME_REFRESH: Error: ") + error);
        authLine(QStringLiteral("RESUME_REFRESH: ERROR: ") + error);
    }
}

void ShellState::startForegroundRefreshTimer() {
    if (disposed_) return;
    // The clock can fire after this object is gone, so the callback asks the weak flag before it
    // uses this.
    std::weak_ptr<bool> weak = alive_;
    foregroundRefreshTimer_ = core::clock().repeating(kForegroundRefreshMs, [this, weak]() {
        auto a = weak.lock();
        if (a && *a) launch(foregroundRefreshTick(), "foreground refresh");
    });
}

void ShellState::stopForegroundRefreshTimer() { foregroundRefreshTimer_.cancel(); }

QCoro::Task<> ShellState::foregroundRefreshTick() {
    auto alive = alive_;
    try {
        // Stops the timer from inside if it is still running after a pause.
        if (!isInForeground_) {
            Logger::info(QStringLiteral("FOREGROUND_REFRESH: Skipping — app is not in foreground, stopping timer"));
            authLine(QStringLiteral("FOREGROUND_REFRESH: Timer fired while backgrounded — stopping"));
            stopForegroundRefreshTimer();
            co_return;
        }
        const std::optional<supabase::AuthSession> session = deps_.backend->currentSession();
        // Restoring a missing session is the work of the resume path, not of the timer.
        if (!session) co_return;
        // One margin serves both the test here and the refresh call, so the two agree on what is
        // due. With a margin of 180 minutes, a token with 200 minutes left waits and one with 170
        // is refreshed.
        const int margin = refreshMarginMinutes(*session, kRefreshBufferMinutes);
        if (!expiresWithin(*session, margin)) co_return;
        Logger::info(QStringLiteral("FOREGROUND_REFRESH: JWT expiring soon — refreshing"));
        authLine(QStringLiteral("FOREGROUND_REFRESH: JWT expiring within 3h — calling TokenRefreshService"));
        const chat::TokenRefreshResult result =
            co_await refreshTokens(session->user.id, margin, QStringLiteral("foreground_timer"));
        if (!*alive) co_return;
        // Success also covers the case where the tokens had already been refreshed, logged as
        // "refreshed=" with a no. A failure is only logged: the timer keeps running, so a later
        // tick tries again.
        if (result.success) {
            authLine(QStringLiteral("FOREGROUND_REFRESH: OK — refreshed=") + yesNo(!result.alreadyRefreshed));
        } else {
            authLine(QStringLiteral("FOREGROUND_REFRESH: FAILED — ") + result.error);
        }
    } catch (...) {
        const QString error = core::currentExceptionText();
        Logger::error(QStringLiteral("FOREGROUND_REFRESH: Error: ") + error);
        authLine(QStringLiteral("FOREGROUND_REFRESH: Error: ") + error);
    }
}

// Brings live updates back first, then syncs, then repairs what the sync may have left. Once the
// message service is fixed below, the chain gives up after a wait if the state is gone or the
// service has changed, so that it does not go on for another account.
QCoro::Task<> ShellState::onAppResumed() {
    auto alive = alive_;
    ShellServices& services = *deps_.services;
    Logger::info(QStringLiteral("App resumed"));
    // A follow-up left from the previous resume would run its sync in the middle of this chain.
    resumeFollowUpTimer_.cancel();

    if (std::shared_ptr<UserMessageService> messages = messageService_) {
        const bool ok = co_await attempt(messages->resumeFromBackground(), QStringLiteral("❌ Real-time resume failed: "),
                                         Severity::error);
        if (!*alive) co_return;
        if (ok) Logger::info(QStringLiteral("✅ Real-time subscription resumed (early)"));
    }
    // Up to the sign-in test below, the steps run without an account too.
    services.reloadChatStreams();
    co_await attempt(services.triggerNotificationRefresh(), QStringLiteral("❌ triggerNotificationRefresh: "),
                     Severity::error);
    if (!*alive) co_return;

    // Read again after the waits. From here on this pointer stands for the account, and the later
    // checks compare against it.
    std::shared_ptr<UserMessageService> messages = messageService_;
    if (!isAuthenticated() || !messages) {
        Logger::info(QStringLiteral("⚠️ Skipping resume sync: Auth=") + yesNo(isAuthenticated()) +
                     QStringLiteral(", Service=") + yesNo(messages != nullptr));
        backgroundedAtMicros_.reset();
        co_return;
    }

    co_await attempt(services.processStatusRetryQueueOnForeground(), QStringLiteral("❌ Retry queue on foreground: "),
                     Severity::error);
    if (!*alive || messageService_ != messages) co_return;
    fireAndForget(services.sweepRetention(), QStringLiteral("Resume: retention sweep failed: "));

    const std::optional<QString> openChat = chat::ActiveChatManager::instance().currentChatId();
    // QCoro tasks start when they are created, so these run side by side and the waits further
    // down only collect them. The order of those waits does not set the order of the work.
    QCoro::Task<> friendships = refreshFriendshipsOnResume(&services);
    QCoro::Task<bool> badge = attempt(services.syncBadge(), QStringLiteral("Resume: BadgeService.sync skipped: "));
    // Optional, because there may be no call service; the same goes for clearing notifications
    // when no chat is open.
    std::optional<QCoro::Task<bool>> calls;
    if (services.hasCallService())
        calls.emplace(attempt(services.callServiceOnAppResumed(), QStringLiteral("Resume: callSvc.onAppResumed skipped: ")));
    std::optional<QCoro::Task<bool>> clearing;
    if (openChat)
        clearing.emplace(attempt(services.clearNotificationsForConversation(*openChat),
                                 QStringLiteral("❌ Clearing active-chat notifications: "), Severity::error));
    co_await std::move(friendships);
    co_await std::move(badge);
    if (calls) co_await std::move(*calls);
    if (clearing) co_await std::move(*clearing);
    if (!*alive || messageService_ != messages) co_return;

    messages->debugStatus();
    // Waited for before the group below, so that the statuses are reconciled against messages
    // already synced.
    co_await resumeSyncChain(messages);
    if (!*alive || messageService_ != messages) co_return;

    // Asked again, since the user may have opened or left a chat during the sync.
    const std::optional<QString> chatNow = chat::ActiveChatManager::instance().currentChatId();
    std::vector<QCoro::Task<bool>> together;
    // Must stay the first entry: the loop below takes the result at index 0 as that of the
    // reconciliation.
    together.push_back(attempt(messages->reconcileMessageStatuses(), QStringLiteral("❌ APP RESUME: reconcile failed: "),
                               Severity::error));
    together.push_back(attempt(services.avatarCursorSync(), QStringLiteral("Resume: cursorSync skipped: ")));
    together.push_back(
        attempt(services.subscribeProfileChanges(), QStringLiteral("Resume: subscribeProfileChanges skipped: ")));
    together.push_back(
        attempt(services.recoverStaleDownloadRows(), QStringLiteral("Resume: recoverStaleDownloadRows skipped: ")));
    together.push_back(
        attempt(services.resumeDeferredAutoDownloads(), QStringLiteral("Resume: resumeDeferredAutoDownloads skipped: ")));
    together.push_back(attempt(messages->processFailedReactionIngestQueue(),
                               QStringLiteral("Resume: processFailedReactionIngestQueue skipped: ")));
    if (chatNow) {
        together.push_back(
            attempt(services.refreshGroupHeader(*chatNow), QStringLiteral("Resume: group chat header refresh skipped: ")));
        together.push_back(
            attempt(services.refreshOpenChat(*chatNow), QStringLiteral("Resume: active conversation refresh skipped: ")));
    }
    bool reconciled = true;
    // Waits for all of them, also after one has failed, because each attempt reports its failure
    // as a value. Only the first result is kept, and it decides the log line.
    for (std::size_t i = 0; i < together.size(); ++i) {
        const bool ok = co_await std::move(together[i]);
        if (i == 0) reconciled = ok;
    }
    if (!*alive || messageService_ != messages) co_return;
    if (reconciled) Logger::info(QStringLiteral("✅ APP RESUME: Status reconciliation complete"));

    std::weak_ptr<bool> weak = alive_;
    // Armed only when the chain got this far for the same account. A pause or the next resume
    // cancels it.
    resumeFollowUpTimer_ = core::clock().singleShot(kResumeFollowUpMs, [this, weak]() {
        auto a = weak.lock();
        if (a && *a) launch(resumeFollowUp(), "resume follow-up");
    });
    fireAndForget(services.processFailedMessagesOnReconnect(), QStringLiteral("Resume: media retry sweep failed: "));
    backgroundedAtMicros_.reset();
}

QCoro::Task<> ShellState::resumeSyncChain(std::shared_ptr<UserMessageService> messages) {
    auto alive = alive_;
    try {
        Logger::info(QStringLiteral("🌐 NETWORK RECONNECT: Processing status retry queue immediately"));
        // The queued status changes go out before the sync asks for the current state.
        co_await messages->processStatusRetryQueueImmediately();
        Logger::info(QStringLiteral("✅ Status retry queue processed"));
        co_await messages->requestSync();
        Logger::info(QStringLiteral("✅ Resume sync completed"));
        if (!*alive) co_return;
        std::optional<int> recovered;
        // The drain has its own try, so its failure is a warning and not a failure of the whole
        // chain; recovered then stays empty.
        try {
            recovered = co_await messages->drainBgFailedInserts();
        } catch (...) {
            Logger::warning(QStringLiteral("BG_RECOVERY: drain on resume skipped: ") + core::currentExceptionText());
        }
        if (!*alive) co_return;
        // With an empty or zero count the open chat is left as it is; with 3 recovered messages it
        // is refreshed to show them.
        if (recovered && *recovered > 0) {
            Logger::info(QStringLiteral("✅ BG_RECOVERY: recovered ") + QString::number(*recovered) +
                         QStringLiteral(" missed messages on resume"));
            const std::optional<QString> openChat = chat::ActiveChatManager::instance().currentChatId();
            if (openChat)
                co_await attempt(deps_.services->refreshOpenChat(*openChat),
                                 QStringLiteral("BG_RECOVERY: drain on resume skipped: "));
        }
    } catch (...) {
        Logger::error(QStringLiteral("❌ Resume sync chain failed: ") + core::currentExceptionText());
    }
}

QCoro::Task<> ShellState::resumeFollowUp() {
    auto alive = alive_;
    std::shared_ptr<UserMessageService> messages = messageService_;
    // Tested when the timer fires, because the user may have signed out during the delay.
    if (!isInForeground_ || !isAuthenticated() || !messages) co_return;
    Logger::info(QStringLiteral("🔄 RESUME_FOLLOWUP: second sync pass"));
    QCoro::Task<> pass = syncOnce(messages);
    const bool synced = co_await attempt(std::move(pass), QStringLiteral("RESUME_FOLLOWUP: sync failed: "));
    // After a failed pass there is nothing new to show, so the open chat is not refreshed.
    if (!*alive || !synced) co_return;
    const std::optional<QString> openChat = chat::ActiveChatManager::instance().currentChatId();
    if (openChat)
        co_await attempt(deps_.services->refreshOpenChat(*openChat),
                         QStringLiteral("RESUME_FOLLOWUP: active conversation refresh: "));
}

}  // namespace velm::app
