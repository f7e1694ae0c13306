// The root state's session recovery: the backend session restored from the stored tokens
// at start, retried with back-off, and followed through the backend client's events.
#include "velm_rodavuz/shell/shell_state.h"

#include "platform/preferences.h"
#include "supabase/auth_session.h"
#include "velm_chat/services/session/file_lock_manager.h"
#include "velm_chat/services/session/secure_token_manager.h"
#include "velm_chat/utils/auth_logger.h"
#include "velm_rodavuz/main/persisted_session.h"
#include "velm_rodavuz/providers/sign_in_state.h"
#include "velm_rodavuz/shell/shell_steps.h"
#include "velm_rodavuz/services/backend_session.h"

#include <algorithm>

namespace velm::app {

using namespace shell_steps;
using chat::AuthLogger;
using chat::SecureTokenManager;

namespace {

// A failed refresh in recoverSessionIfNeeded sets these two preference keys, and its next run
// reads them, even after a restart. The first is the mark that a recovery is due, the second the
// reason as text.
const QString kRecoveryNeeded = QStringLiteral("session_recovery_needed");
const QString kRecoveryError = QStringLiteral("session_recovery_error");

// With no error given, only the mark is written and an error text already stored stays as it is.
// When none is stored, the next run reads the reason as "none".
void markRecoveryNeeded(const std::optional<QString>& error) {
    platform::Preferences& prefs = platform::Preferences::instance();
    prefs.setBool(kRecoveryNeeded, true);
    if (error) prefs.setString(kRecoveryError, *error);
}

// The wait before attempt i (1-based): 2 s, doubled each time, at most 30 s.
qint64 retryDelayMs(int attempt) {
    // Attempts 1 to 4 wait 2, 4, 8 and 16 s. Attempt 5 would wait 32 s, so the cap makes it 30 s.
    // The cap sits inside the loop, so the value stays at 30 s from then on and cannot overflow
    // for a large attempt number.
    qint64 ms = 2000;
    for (int i = 1; i < attempt; ++i) ms = std::min<qint64>(ms * 2, 30000);
    return ms;
}

// The token is taken by value because a coroutine keeps its own copy of such a parameter across
// suspensions, while a reference could dangle. Each direct refreshSession call in this file goes
// through here, so all share the same time limit.
QCoro::Task<std::optional<supabase::AuthSession>> refreshWithin(BackendSession* backend, QString refreshToken) {
    QCoro::Task<std::optional<supabase::AuthSession>> refreshing = backend->refreshSession(std::move(refreshToken));
    co_return co_await core::withTimeout(std::move(refreshing), ShellState::kSessionCallTimeoutMs);
}

// Under the file lock: the session refreshed from the stored refresh token, and the new
// tokens stored. Throws when the refresh fails.
QCoro::Task<> recoverLocked(BackendSession* backend, QString refreshToken) {
    AuthLogger::trail(AuthLogger::logLock(QStringLiteral("acquired"), QStringLiteral("auth_listener_recovery")));
    authLine(QStringLiteral("RECOVERY: Using refreshSession (not setSession) for safety"));
    const std::optional<supabase::AuthSession> session = co_await refreshWithin(backend, refreshToken);
    // A null result is turned into an exception so that the caller has one failure path, and so
    // that nothing is written over the stored tokens.
    if (!session) throw std::runtime_error("refreshSession returned null session");
    // When the answer carries no new refresh token, the one just used is kept. Storing an empty
    // string would leave nothing to recover with at the next start.
    const QString refresh = session->refreshToken.isEmpty() ? refreshToken : session->refreshToken;
    co_await SecureTokenManager::writeTokens(session->accessToken, refresh, session->user.id);
    authLine(QStringLiteral("RECOVERY: OK new tokens saved refresh=") + AuthLogger::tokenHash(refresh));
    AuthLogger::trail(AuthLogger::logLock(QStringLiteral("released"), QStringLiteral("auth_listener_recovery")));
}

}  // namespace

// Handles two cases: a session that is about to expire is refreshed early, and a missing one is
// rebuilt from the stored tokens. Failures are logged and not thrown, so recoverOnce can go on to
// its next step.
QCoro::Task<> ShellState::coldStartSessionRecovery() {
    // The local copy of the flag lives in the coroutine's frame, so it can still be read after a
    // suspension during which this object was destroyed. Members may be touched after a co_await
    // only once the flag has been checked.
    auto alive = alive_;
    if (userSignOutPending_) co_return;
    const std::optional<supabase::AuthSession> session = deps_.backend->currentSession();
    if (session && !session->user.id.isEmpty()) {
        // A session with enough time left needs no work, and returning here avoids spending its
        // refresh token.
        if (!expiresWithin(*session, refreshMarginMinutes(*session, kRefreshBufferMinutes))) co_return;
        authLine(QStringLiteral("COLD_START: SDK session valid but expiring soon — proactive refresh"));
        try {
            const chat::TokenRefreshResult result =
                co_await refreshTokens(session->user.id, 2, QStringLiteral("cold_start_proactive"));
            if (result.success) AuthLogger::trail(AuthLogger::logSessionState(QStringLiteral("COLD_START_PROACTIVE_OK")));
            else authLine(QStringLiteral("COLD_START: Proactive refresh error — ") + result.error);
        } catch (...) {
            authLine(QStringLiteral("COLD_START: Proactive refresh error — ") + core::currentExceptionText());
        }
        // Returns whether or not the early refresh worked: a session with a user is still present,
        // so the rebuild from stored tokens below is not for this case. No alive check is needed
        // after the wait, since no member is used any more.
        co_return;
    }
    // Reached with no session at all, or with one whose user id is empty; the log line tells the
    // two apart.
    authLine(QStringLiteral("COLD_START: SDK session=") + (session ? QStringLiteral("PRESENT") : QStringLiteral("NULL")) +
             QStringLiteral(" user=") + (session && !session->user.id.isEmpty() ? session->user.id : QStringLiteral("NULL")));
    try {
        const std::optional<chat::SecureTokenData> stored = co_await SecureTokenManager::readTokens();
        if (!*alive) co_return;
        if (!stored) {
            authLine(QStringLiteral("COLD_START: No stored tokens — new user or cleared data"));
            co_return;
        }
        authLine(QStringLiteral("COLD_START: Stored tokens found version=") + QString::number(stored->version) +
                 QStringLiteral(" refresh=") + AuthLogger::tokenHash(stored->refreshToken) + QStringLiteral(" — recovering"));
        const chat::TokenRefreshResult result = co_await refreshTokens(stored->userId, 2, QStringLiteral("cold_start_main"));
        if (!*alive) co_return;
        // A success without a refresh token counts as a failure, because the step below needs that
        // token to open a session.
        if (!result.success || result.refreshToken.isEmpty()) {
            authLine(QStringLiteral("COLD_START: FAILED — ") + result.error);
            co_return;
        }
        // The refresh may already have given the backend client a session. Only when it has none
        // is the new token used for a second call, as each needless refresh would spend a token.
        if (!deps_.backend->currentSession()) co_await refreshWithin(deps_.backend, result.refreshToken);
        authLine(QStringLiteral("COLD_START: OK — user will stay logged in"));
    } catch (...) {
        authLine(QStringLiteral("COLD_START: ERROR — ") + core::currentExceptionText());
    }
}

// Compares the stored tokens with the backend client's session and repairs the side that is
// missing. Tokens without a session, or with the mark set, lead to a refresh; a session without
// tokens is written to the store; when both exist and no mark is set, nothing is done.
QCoro::Task<> ShellState::recoverSessionIfNeeded() {
    auto alive = alive_;
    if (userSignOutPending_) co_return;
    platform::Preferences& prefs = platform::Preferences::instance();
    try {
        const bool needed = prefs.getBool(kRecoveryNeeded).value_or(false);
        if (needed) {
            const QString previous = prefs.getString(kRecoveryError).value_or(QStringLiteral("none"));
            Logger::info(QStringLiteral("SESSION RECOVERY: a recovery is pending, previous error: ") + previous);
            // The mark is taken down before the attempt and put back by the failure branches
            // below, so a mark found later stems from a newer failure and not from this one.
            prefs.remove(kRecoveryNeeded);
            prefs.remove(kRecoveryError);
            // Another process spent the token first: give it a moment to store its tokens.
            if (previous == QStringLiteral("already_used")) co_await core::sleep(1000);
            if (!*alive) co_return;
        }
        const std::optional<chat::SecureTokenData> stored = co_await SecureTokenManager::readTokens();
        if (!*alive) co_return;
        const std::optional<supabase::AuthSession> session = deps_.backend->currentSession();
        authLine(QStringLiteral("SESSION_RECOVERY: hasTokens=") + yesNo(stored.has_value()) + QStringLiteral(", noSession=") +
                 yesNo(!session) + QStringLiteral(", needsRecovery=") + yesNo(needed));
        AuthLogger::trail(AuthLogger::logSessionState(QStringLiteral("SESSION_RECOVERY_START")));

        // The mark forces a refresh even when a session exists, since an earlier failure put that
        // session in doubt.
        if (stored && (!session || needed)) {
            // Stored tokens may lack a user id. The id kept in the preferences is then used, and
            // an empty string if that is missing too.
            const QString userId = !stored->userId.isEmpty()
                                       ? stored->userId
                                       : prefs.getString(QStringLiteral("current_user_id")).value_or(QString());
            // Holds the text of an exception so that it is sorted by cause after the try block.
            // The inner handler around the second refresh keeps its own failures out of this path.
            std::optional<QString> thrown;
            try {
                const chat::TokenRefreshResult result = co_await refreshTokens(userId, 2, QStringLiteral("unknown"));
                if (!*alive) co_return;
                if (!result.success || result.refreshToken.isEmpty()) {
                    Logger::warning(QStringLiteral("SESSION RECOVERY: refresh failed: ") + result.error);
                    authLine(QStringLiteral("SESSION_RECOVERY: FAILED error=") + result.error);
                    // An empty error text is replaced, so the next run has a reason to log.
                    markRecoveryNeeded(result.error.isEmpty() ? QStringLiteral("refresh_failed") : result.error);
                    co_return;
                }
                prefs.setBool(kRecoveryNeeded, false);
                prefs.remove(kRecoveryError);
                authLine(QStringLiteral("SESSION_RECOVERY: OK TokenRefreshService succeeded (alreadyRefreshed=") +
                         yesNo(result.alreadyRefreshed) + QStringLiteral(")"));
                // Only a result flagged alreadyRefreshed needs more work: the tokens are good, yet
                // this backend client may still have no session of its own.
                if (!result.alreadyRefreshed) co_return;
                if (deps_.backend->currentSession()) {
                    authLine(QStringLiteral("SESSION_RECOVERY: SDK already has session — no action needed"));
                    co_return;
                }
                authLine(QStringLiteral("SESSION_RECOVERY: No SDK session, calling refreshSession (NOT setSession)"));
                // This call has its own handler because the tokens were already accepted above; a
                // throw here is marked as a plain refresh failure without the sorting by message
                // text below.
                try {
                    const std::optional<supabase::AuthSession> restored =
                        co_await refreshWithin(deps_.backend, result.refreshToken);
                    if (!*alive) co_return;
                    if (!restored) {
                        Logger::warning(QStringLiteral("SESSION RECOVERY: refreshSession returned null — token may be dead"));
                        co_return;
                    }
                    // As in recoverLocked, the previous refresh token is kept when the answer
                    // brings no new one.
                    const QString refresh = restored->refreshToken.isEmpty() ? result.refreshToken : restored->refreshToken;
                    co_await SecureTokenManager::writeTokens(restored->accessToken, refresh, restored->user.id);
                    authLine(QStringLiteral("SESSION_RECOVERY: OK restored via refreshSession, new refresh=") +
                             AuthLogger::tokenHash(refresh));
                } catch (...) {
                    Logger::warning(QStringLiteral("SESSION RECOVERY: refreshSession failed: ") + core::currentExceptionText());
                    markRecoveryNeeded(QStringLiteral("refresh_failed"));
                }
            } catch (...) {
                thrown = core::currentExceptionText();
            }
            if (thrown) {
                Logger::error(QStringLiteral("SESSION RECOVERY: failed: ") + *thrown);
                AuthLogger::trail(AuthLogger::logError(QStringLiteral("session_recovery"), *thrown, QString()));
                AuthLogger::trail(AuthLogger::dumpDiagnostics(QStringLiteral("Session recovery failed")));
                // The cause is read from the message text. It matters for "already_used" alone:
                // the next run finds that exact value and waits one second before it reads the
                // tokens. No member is touched here, so no alive check is needed after a throw.
                if (thrown->contains(QStringLiteral("already used")) || thrown->contains(QStringLiteral("already_used")))
                    markRecoveryNeeded(QStringLiteral("already_used"));
                else if (thrown->contains(QStringLiteral("expired")))
                    markRecoveryNeeded(QStringLiteral("expired"));
                else
                    markRecoveryNeeded(std::nullopt);
            }
            co_return;
        }
        // The reverse repair: the client has a session but nothing is stored, so a restart would
        // lose the login. A session without a refresh token is not written, as it could not be
        // renewed from the store.
        if (!stored && session && !session->refreshToken.isEmpty()) {
            const QString userId = !session->user.id.isEmpty()
                                       ? session->user.id
                                       : prefs.getString(QStringLiteral("current_user_id")).value_or(QString());
            co_await SecureTokenManager::writeTokens(session->accessToken, session->refreshToken, userId);
        }
    } catch (...) {
        Logger::error(QStringLiteral("❌ SESSION RECOVERY: Unexpected error: ") + core::currentExceptionText());
    }
}

// Runs the steps from the most direct to the last resort, each after the former has ended, so that
// two refreshes from this path do not compete for one token. The answer comes from isAuthenticated
// and not from the steps, which report nothing back.
QCoro::Task<bool> ShellState::recoverOnce() {
    auto alive = alive_;
    co_await coldStartSessionRecovery();
    if (!*alive) co_return false;
    co_await recoverSessionIfNeeded();
    if (!*alive) co_return false;
    // The session may be back while the sign-in state does not know it yet, so that state is asked
    // to look again before the attempt is judged.
    if (!isAuthenticated()) {
        co_await attempt(deps_.signIn->recheckAuthState(), QStringLiteral("RECHECK_AUTH: failed: "));
        if (!*alive) co_return false;
    }
    co_return isAuthenticated();
}

// The pending flag is cleared first, so it does not stay set while the user's services start.
// Without a current user neither the services nor the timer are started.
QCoro::Task<> ShellState::afterRecoverySucceeded() {
    auto alive = alive_;
    setRecoveryPending(false);
    if (!currentUser()) co_return;
    co_await attempt(initUserServices(), QStringLiteral("❌ User services failed to start: "), Severity::error);
    // The wait above can outlive this object, and starting the timer would then touch freed
    // memory.
    if (!*alive) co_return;
    startForegroundRefreshTimer();
}

// Each return with the object still alive clears the pending flag, directly or through
// afterRecoverySucceeded. A new exit must do the same, or the shell would stay in its pending
// state.
QCoro::Task<> ShellState::retrySessionRecovery() {
    auto alive = alive_;
    for (int attempt = 1; attempt <= kRecoveryAttempts; ++attempt) {
        const qint64 delay = retryDelayMs(attempt);
        // The wait comes before the attempt, so even the first one starts 2 s after the call. The
        // state may change in that time, which is why sign-out, tokens and login are all checked
        // again afterwards.
        co_await core::sleep(delay);
        if (!*alive) co_return;
        authLine(QStringLiteral("RECOVERY_RETRY: Attempt ") + QString::number(attempt) + QStringLiteral("/") +
                 QString::number(kRecoveryAttempts) + QStringLiteral(" (delay=") + QString::number(delay / 1000) +
                 QStringLiteral("s)"));
        // The user signed out meanwhile: the session must stay gone.
        if (userSignOutPending_) {
            setRecoveryPending(false);
            co_return;
        }
        const bool hasTokens = co_await tokensMayExist();
        if (!*alive) co_return;
        // Without tokens there is nothing to refresh from, so further attempts would only delay
        // the login.
        if (!hasTokens) {
            authLine(QStringLiteral("RECOVERY_RETRY: Tokens gone — showing login"));
            setRecoveryPending(false);
            co_return;
        }
        // Another path may have completed the login during the wait; one more recovery would spend
        // a refresh token for nothing.
        if (isAuthenticated()) {
            authLine(QStringLiteral("RECOVERY_RETRY: Already authenticated — done"));
            setRecoveryPending(false);
            co_return;
        }
        const bool recovered = co_await recoverOnce();
        if (!*alive) co_return;
        if (recovered) {
            authLine(QStringLiteral("RECOVERY_RETRY: SUCCESS on attempt ") + QString::number(attempt));
            co_await afterRecoverySucceeded();
            co_return;
        }
    }
    authLine(QStringLiteral("RECOVERY_RETRY: All 10 attempts failed — showing login"));
    setRecoveryPending(false);
}

// The guard keeps the signal connected once. A second connection would run the handler twice for
// each event and could start two recoveries for one sign-out.
void ShellState::setupAuthStateListener() {
    if (authListenerSet_ || disposed_) return;
    authListenerSet_ = true;
    connect(deps_.backend, &BackendSession::authStateChanged, this, &ShellState::onAuthStateChanged);
    Logger::info(QStringLiteral("AUTH LISTENER: onAuthStateChanged listener registered"));
    // A new listener is handed the latest event at once.
    if (const std::optional<supabase::AuthState> last = deps_.backend->lastState()) onAuthStateChanged(*last);
}

void ShellState::onAuthStateChanged(const supabase::AuthState& state) {
    if (disposed_) return;
    const QString name = supabase::authChangeEventName(state.event);
    Logger::info(QStringLiteral("AUTH STATE CHANGE: ") + name);
    // Stays empty when the event carries no session, so the log can tell this from a session with
    // empty fields.
    std::optional<chat::AuthSessionSnapshot> snapshot;
    if (state.session)
        snapshot = chat::AuthSessionSnapshot{state.session->accessToken, state.session->refreshToken,
                                             state.session->user.id, state.session->user.email};
    AuthLogger::trail(AuthLogger::logAuthEvent(name, snapshot));
    switch (state.event) {
    case supabase::AuthChangeEvent::signedIn:
    case supabase::AuthChangeEvent::tokenRefreshed:
        // The session token sync stores the new session; here the breaker starts over.
        if (state.session && !state.session->refreshToken.isEmpty()) {
            // Only a real sign-in lifts the sign-out flag. A token refresh that arrives late,
            // after the user asked to sign out, must not lift it, or the signed-out event that
            // follows would start a recovery.
            if (state.event == supabase::AuthChangeEvent::signedIn) userSignOutPending_ = false;
            authLine((state.event == supabase::AuthChangeEvent::signedIn ? QStringLiteral("SIGNED_IN: session for user ")
                                                                         : QStringLiteral("TOKEN_REFRESHED: session for user ")) +
                     state.session->user.id + QStringLiteral(" refresh=") +
                     AuthLogger::tokenHash(state.session->refreshToken));
            // A new session shows that the token works, so the failures counted by
            // recoverAfterSignedOut no longer apply.
            lastFailedRecoveryTokenHash_.reset();
            recoveryAttemptCount_ = 0;
        }
        return;
    case supabase::AuthChangeEvent::signedOut:
        // The same event arrives for a wanted sign-out and for a session the client lost by
        // itself; this flag is what separates them.
        if (userSignOutPending_) {
            authLine(QStringLiteral("SIGNED_OUT: the user signed out — no recovery"));
            return;
        }
        // The slot cannot wait for a coroutine, so the recovery is launched and runs on after this
        // function has returned.
        launch(recoverAfterSignedOut(), "signed-out recovery");
        return;
    case supabase::AuthChangeEvent::initialSession:
        return;
    }
}

// Tries to bring back a session that ended without the user's wish. A failed recovery can itself
// lead to another signed-out event, so tries are counted per refresh token to break that loop.
QCoro::Task<> ShellState::recoverAfterSignedOut() {
    auto alive = alive_;
    Logger::warning(QStringLiteral("AUTH STATE: Supabase SDK reports signed out — attempting recovery"));
    AuthLogger::trail(AuthLogger::logSignOutDetected(QStringLiteral("SDK_signedOut_event")));
    try {
        const std::optional<chat::SecureTokenData> stored = co_await SecureTokenManager::readTokens();
        // The sign-out flag is checked again because the user may have signed out while the tokens
        // were being read.
        if (!*alive || userSignOutPending_) co_return;
        if (!stored) {
            authLine(QStringLiteral("RECOVERY: No tokens found in SecureTokenManager - cannot recover"));
        } else {
            // The hash identifies the token in the logs and in the failure counter, so neither has
            // to hold the token itself.
            const QString hash = AuthLogger::tokenHash(stored->refreshToken);
            authLine(QStringLiteral("RECOVERY: Found tokens version=") + QString::number(stored->version) +
                     QStringLiteral(" refresh=") + hash);
            AuthLogger::trail(AuthLogger::logJwtInfo(stored->accessToken, QStringLiteral("RECOVERY_JWT")));
            // Suppose token A keeps failing. The first event sets the count to 1 and tries, the
            // second raises it to 2 and tries, the third raises it to 3 and stops before any
            // backend call. An unset hash equals no token, so a different token B starts again at
            // 1.
            if (lastFailedRecoveryTokenHash_ == hash) {
                ++recoveryAttemptCount_;
                if (recoveryAttemptCount_ >= 3) {
                    const QString line = QStringLiteral("AUTH RECOVERY: CIRCUIT BREAKER — already failed ") +
                                         QString::number(recoveryAttemptCount_) + QStringLiteral(" times with token ") +
                                         hash + QStringLiteral(", stopping");
                    Logger::warning(line);
                    authLine(line);
                    co_return;
                }
            } else {
                recoveryAttemptCount_ = 1;
                lastFailedRecoveryTokenHash_.reset();
                authLine(QStringLiteral("RECOVERY: First attempt with token ") + hash);
            }
            BackendSession* backend = deps_.backend;
            const QString refreshToken = stored->refreshToken;
            // The lambda hands both values to recoverLocked, whose by-value parameters keep them
            // in its own frame. The running recovery therefore depends neither on the lambda nor
            // on this object.
            std::function<QCoro::Task<>()> action = [backend, refreshToken]() { return recoverLocked(backend, refreshToken); };
            std::optional<QString> failure;
            try {
                co_await chat::FileLockManager::withLock<void>(action);
            } catch (...) {
                // The text is carried out of the handler so that the alive check below covers
                // success and failure alike before any member is changed.
                failure = core::currentExceptionText();
            }
            if (!*alive) co_return;
            if (!failure) {
                lastFailedRecoveryTokenHash_.reset();
                recoveryAttemptCount_ = 0;
                // Read only for the log: recoverLocked returning without a throw already means
                // that a session came back and its tokens were stored.
                const std::optional<supabase::AuthSession> session = deps_.backend->currentSession();
                if (session && !session->user.id.isEmpty()) {
                    Logger::info(QStringLiteral("AUTH RECOVERY: User restored: ") + session->user.id);
                    authLine(QStringLiteral("RECOVERY: OK Session restored for user ") + session->user.id);
                }
                co_return;
            }
            Logger::error(QStringLiteral("AUTH RECOVERY: Failed to restore session: ") + *failure);
            AuthLogger::trail(AuthLogger::logError(QStringLiteral("auth_listener_recovery"), *failure, QString()));
            // This arms the counter: the next event with the same token takes the counting branch
            // above. The stored tokens are not deleted, so a later attempt or restart can still
            // use them.
            lastFailedRecoveryTokenHash_ = hash;
            authLine(QStringLiteral("RECOVERY: circuit breaker armed for token ") + hash);
            Logger::warning(QStringLiteral("AUTH RECOVERY: Keeping tokens, circuit breaker will prevent death loop"));
        }
    } catch (...) {
        // Errors from outside the locked step, such as a failed token read, end up here. They do
        // not arm the breaker, since no token was proved bad.
        const QString error = core::currentExceptionText();
        Logger::error(QStringLiteral("AUTH RECOVERY: Error during recovery attempt: ") + error);
        authLine(QStringLiteral("RECOVERY: ERROR exception: ") + error);
    }
    // Reached when no tokens were stored, the restore failed or an exception was caught; a success
    // and a stop by the breaker have returned earlier.
    authLine(QStringLiteral("SIGNED_OUT: Recovery failed or circuit breaker active — waiting for fresh token"));
}

}  // namespace velm::app
