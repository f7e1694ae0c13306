/*
 * Renews the stored token set through the backend client of the calling thread context, behind the
 * lock of FileLockManager. A request reads the stored set under that lock and ends early when the
 * set was renewed less than 30 seconds ago or is not close to expiry. Otherwise it spends the
 * stored refresh token and writes the new set before it reports success. Errors thrown along the
 * way are turned into a result in refreshLocked, where a refusal for a spent token leads on to
 * polling the store and then to one retry.
 */
#include "velm_chat/services/session/token_refresh_service.h"

#include "core/async.h"
#include "core/thread_context.h"
#include "supabase/errors.h"
#include "velm_chat/utils/auth_logger.h"
#include "velm_chat/services/session/device_removal.h"
#include "velm_chat/services/session/file_lock_manager.h"
#include "velm_chat/services/session/secure_token_manager.h"
#include "velm_chat/services/session/token_refresh_backend.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

namespace {
// ThreadContext::local keeps one slot for each thread context, so every context that refreshes
// tokens needs its own setBackend call.
struct BackendSlot {
    std::shared_ptr<TokenRefreshBackend> backend;
};

// Hands out a shared owner instead of a reference, so a refresh under way keeps its backend even
// when setBackend replaces or removes it meanwhile. An empty slot throws; the callers run this
// inside a try block that ends in a failure result.
std::shared_ptr<TokenRefreshBackend> backend() {
    auto b = core::ThreadContext::local<BackendSlot>().backend;
    if (!b) throw PlainException(QStringLiteral("No backend client for token refresh"));
    return b;
}

QString fp(const std::optional<QString>& token) { return AuthLogger::tokenHash(token); }

// Rethrows the stored exception to learn its type and returns a copy when it is an AuthException,
// none for anything else. The pointer must not be null, because rethrowing an empty exception_ptr
// is undefined.
std::optional<supabase::AuthException> authErrorOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const supabase::AuthException& e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

// The backend refuses a spent refresh token with "Already Used" in its message; the
// phrase is not bound to one letter case.
bool isAlreadyUsed(const QString& text) {
    // Both the wording with a blank and the form with an underscore count: "Token Already Used"
    // matches the first test, "TOKEN_ALREADY_USED" the second.
    return text.contains(QLatin1String("already used"), Qt::CaseInsensitive) ||
           text.contains(QLatin1String("already_used"), Qt::CaseInsensitive);
}

// Holds the backend for as long as the call runs, also when the wait for it is given up.
QCoro::Task<std::optional<TokenRefreshBackend::RefreshedSession>> callBackend(std::shared_ptr<TokenRefreshBackend> b,
                                                                              QString refreshToken) {
    co_return co_await b->refreshSession(std::move(refreshToken));
}

// Limits the backend call to kRefreshTimeoutMs and replaces the general TimeoutError with a
// TimeoutException that carries the caller's text, so the log tells a timed-out first attempt from
// a timed-out retry. Other exceptions pass through unchanged, which the search for the "already
// used" text depends on.
QCoro::Task<std::optional<TokenRefreshBackend::RefreshedSession>> refreshSession(std::shared_ptr<TokenRefreshBackend> b,
                                                                                 QString refreshToken, QString timeoutText) {
    try {
        co_return co_await core::withTimeout(callBackend(std::move(b), std::move(refreshToken)),
                                             TokenRefreshService::kRefreshTimeoutMs);
    } catch (const core::TimeoutError&) {
        throw supabase::TimeoutException(timeoutText);
    }
}

// An absent and an empty refresh token are treated alike: the stored one stays in use, so the set
// written back never loses its refresh token to an incomplete answer.
QString refreshTokenOf(const TokenRefreshBackend::RefreshedSession& session, const QString& stored) {
    return session.refreshToken && !session.refreshToken->isEmpty() ? *session.refreshToken : stored;
}
}  // namespace

void TokenRefreshService::setBackend(std::shared_ptr<TokenRefreshBackend> b) {
    core::ThreadContext::local<BackendSlot>().backend = std::move(b);
}

QCoro::Task<TokenRefreshResult> TokenRefreshService::refreshTokens(QString userId, int bufferMinutes, QString caller) {
    AuthLogger::trail(AuthLogger::log(QStringLiteral("REFRESH: [") + caller + QStringLiteral("] Starting refresh request for user ") + userId));
    // A named action: the GCC 12 workaround (core/async.h).
    std::function<QCoro::Task<TokenRefreshResult>()> action = [userId, bufferMinutes, caller]() {
        return refreshLocked(userId, bufferMinutes, caller);
    };
    // The whole of refreshLocked runs inside the lock, the read of the store included. A caller
    // that waited here therefore decides on the tokens its predecessor wrote, not on a copy from
    // before the wait.
    co_return co_await FileLockManager::withLock<TokenRefreshResult>(std::move(action));
}

QCoro::Task<TokenRefreshResult> TokenRefreshService::refreshLocked(QString userId, int bufferMinutes, QString caller) {
    const QString tag = QStringLiteral("REFRESH: [") + caller + QStringLiteral("] ");
    AuthLogger::trail(AuthLogger::logLock(QStringLiteral("acquired"), QStringLiteral("refreshTokens/") + caller));
    // Carries the exception out of the handler, since C++ forbids co_await inside a catch block
    // and the recovery below has to wait.
    std::exception_ptr failure;
    try {
        const auto stored = co_await SecureTokenManager::readTokens();
        if (!stored) {
            AuthLogger::trail(AuthLogger::log(tag + QStringLiteral("FAILED - No tokens in secure storage")));
            co_return TokenRefreshResult::failed(QStringLiteral("No tokens found in secure storage"));
        }
        AuthLogger::trail(AuthLogger::log(tag + QStringLiteral("Found tokens version=%1 refresh=%2").arg(QString::number(stored->version), fp(stored->refreshToken))));

        // Only a last refresh in the past counts: a stored time ahead of now (clock set
        // back, another zone, the end of daylight saving) would otherwise skip every
        // refresh until it is reached.
        if (stored->lastRefresh) {
            const qint64 ageMicros = core::DateTime::now().microsecondsSinceEpoch() - stored->lastRefresh->microsecondsSinceEpoch();
            // The age must lie in the range from 0 up to, but not including, 30 seconds. A refresh
            // 12.4 seconds ago gives 12400000 microseconds and is skipped, logged as 12s; a time 5
            // seconds ahead gives -5000000, fails the first test and goes on to the expiry check.
            if (ageMicros >= 0 && ageMicros < kRecentRefreshMicros) {
                const qint64 age = ageMicros / 1000000;
                Logger::info(QStringLiteral("REFRESH: Tokens recently refreshed by another process (%1s ago)").arg(age));
                AuthLogger::trail(AuthLogger::log(tag + QStringLiteral("Skipped - recently refreshed %1s ago").arg(age)));
                co_return TokenRefreshResult::succeeded(stored->accessToken, stored->refreshToken, true);
            }
        }
        // Reached when there is no usable time of a last refresh or it is too old. The token's own
        // expiry decides then, with bufferMinutes as the margin; a valid token is handed back
        // without spending the refresh token.
        if (!SecureTokenManager::isTokenExpiringSoon(stored->accessToken, bufferMinutes)) {
            Logger::info(QStringLiteral("REFRESH: Token no longer needs refresh (buffer=%1min)").arg(bufferMinutes));
            AuthLogger::trail(AuthLogger::log(tag + QStringLiteral("Skipped - token still valid (buffer=%1min)").arg(bufferMinutes)));
            co_return TokenRefreshResult::succeeded(stored->accessToken, stored->refreshToken, true);
        }
        // Awaited inside the try block so that what refreshWithBackend throws while it runs is
        // caught below.
        co_return co_await refreshWithBackend(userId, caller, *stored);
    } catch (...) {
        failure = std::current_exception();
    }

    const QString text = core::exceptionText(failure);
    Logger::error(QStringLiteral("REFRESH: Error: ") + text);
    const std::optional<supabase::AuthException> authError = authErrorOf(failure);
    AuthLogger::trail(AuthLogger::logError(QStringLiteral("refreshTokens/") + caller, text, QString(), authError ? &*authError : nullptr));
    AuthLogger::trail(AuthLogger::logSessionState(QStringLiteral("REFRESH_FAIL_STATE")));
    AuthLogger::trail(AuthLogger::logNetworkState(QStringLiteral("REFRESH_FAIL_NETWORK")));
    // The server ended this device's sign-in when the device was removed from the account.
    if (device_removal::isRemovalRefusal(text)) device_removal::report(userId);
    // Only a spent token is worth waiting for, as someone else may have renewed the set with it.
    // Timeouts, a missing backend, a failed save and other refusals end here with their text as
    // the error.
    if (!isAlreadyUsed(text)) co_return TokenRefreshResult::failed(text);
    co_return co_await recoverFromUsedToken(userId, caller);
}

// Returns only on success and reports each failure by throwing, which leaves the choice between
// giving up and recovering to refreshLocked. The stored set is passed by value, so it stays valid
// across the waits.
QCoro::Task<TokenRefreshResult> TokenRefreshService::refreshWithBackend(QString userId, QString caller, SecureTokenData stored) {
    const QString tag = QStringLiteral("REFRESH: [") + caller + QStringLiteral("] ");
    const QString storedFp = fp(stored.refreshToken);
    Logger::info(QStringLiteral("REFRESH: Performing token refresh..."));
    Logger::info(QStringLiteral("   Using refresh token: ") + storedFp);
    AuthLogger::trail(AuthLogger::logSessionState(QStringLiteral("REFRESH_BEFORE")));
    AuthLogger::trail(AuthLogger::logNetworkState(QStringLiteral("REFRESH_BEFORE")));

    auto b = backend();
    const auto current = b->currentSession();
    const QString sdkFp = fp(current ? std::optional<QString>(current->refreshToken) : std::nullopt);
    // The comparison serves the log alone. Whether or not the client's own session matches, or
    // exists at all, the refresh token from the store is the one that is sent.
    AuthLogger::trail(AuthLogger::log(tag + QStringLiteral("SDK_refresh=%1 stored_refresh=%2 match=%3")
                             .arg(sdkFp, storedFp, sdkFp == storedFp ? QStringLiteral("true") : QStringLiteral("false"))));
    if (!current) {
        AuthLogger::trail(AuthLogger::log(tag + QStringLiteral("WARNING - SDK session is NULL before refresh call!")));
        const auto again = b->currentSession();
        AuthLogger::trail(AuthLogger::log(tag + QStringLiteral("SDK currentUser=") + (again ? again->userId.left(8) : QStringLiteral("NULL"))));
    }
    AuthLogger::trail(AuthLogger::log(tag + QStringLiteral("Calling Supabase refreshSession with refresh=") + storedFp));

    const auto session = co_await refreshSession(b, stored.refreshToken, QStringLiteral("Token refresh timed out after 10 seconds"));
    // An answer without a session is thrown as an auth error, so it takes the same path through
    // refreshLocked as a refusal by the server.
    if (!session) {
        AuthLogger::trail(AuthLogger::log(tag + QStringLiteral("FAILED - Supabase returned null session")));
        AuthLogger::trail(AuthLogger::logSessionState(QStringLiteral("REFRESH_NULL_SESSION")));
        AuthLogger::trail(AuthLogger::logNetworkState(QStringLiteral("REFRESH_NULL_NETWORK")));
        AuthLogger::trail(AuthLogger::dumpDiagnostics(QStringLiteral("refreshSession returned null")));
        throw supabase::AuthException::sessionMissing();
    }
    const QString newAccess = session->accessToken;
    const QString newRefresh = refreshTokenOf(*session, stored.refreshToken);
    if (!session->refreshToken || session->refreshToken->isEmpty()) {
        Logger::warning(QStringLiteral("REFRESH: Supabase returned null refresh token - keeping old one"));
        Logger::warning(QStringLiteral("   This is unusual but we will continue with old refresh token"));
        AuthLogger::trail(AuthLogger::log(tag + QStringLiteral("WARNING - null refresh token returned, keeping old")));
    }
    Logger::info(QStringLiteral("REFRESH: Got new tokens from Supabase"));
    Logger::info(QStringLiteral("   New refresh token: ") + fp(newRefresh));

    // The old refresh token of step 4's read goes to the log; the version written is the one
    // to report, without reading it once more.
    const std::optional<int> saved = co_await SecureTokenManager::writeTokensAfter(stored, newAccess, newRefresh, userId);
    // The version is present only when the set was stored. Success is reported after that point
    // and not before, so a caller never receives new tokens as a success while the store lacks
    // them.
    if (saved) {
        const int version = *saved;
        AuthLogger::trail(AuthLogger::logRefresh(caller, newRefresh, version, stored.refreshToken, stored.version));
        Logger::info(QStringLiteral("REFRESH: Tokens refreshed and saved successfully (version %1)").arg(version));
        co_return TokenRefreshResult::succeeded(newAccess, newRefresh, false);
    }
    Logger::error(QStringLiteral("REFRESH: Failed to save new tokens to secure storage!"));
    AuthLogger::trail(AuthLogger::log(tag + QStringLiteral("FAILED - could not save to secure storage")));
    throw PlainException(QStringLiteral("Failed to save refreshed tokens"));
}

// Called when the backend says the refresh token was spent, which suggests that another process
// holds newer tokens. It looks for them in the store first and spends a token itself only when
// none turn up.
QCoro::Task<TokenRefreshResult> TokenRefreshService::recoverFromUsedToken(QString userId, QString caller) {
    const QString tag = QStringLiteral("REFRESH: [") + caller + QStringLiteral("] ");
    Logger::info(QStringLiteral("REFRESH: Token already used - polling for new tokens"));
    AuthLogger::trail(AuthLogger::log(tag + QStringLiteral("Token already used - waiting for other process")));
    const int base = co_await SecureTokenManager::getCurrentVersion();
    AuthLogger::trail(AuthLogger::log(tag + QStringLiteral("Polling for version > %1").arg(base)));
    // Sleeps before each read: 20 polls of 100 ms make about 2 seconds, plus the time the reads
    // take.
    for (int i = 0; i < kPolls; ++i) {
        co_await core::sleep(kPollIntervalMs);
        const auto tokens = co_await SecureTokenManager::readTokens();
        // Only a version above the starting one proves a new write: with a base of 7, version 7 is
        // still the old set and 8 ends the wait. An empty store counts as not yet renewed and
        // polling goes on.
        if (tokens && tokens->version > base) {
            Logger::info(QStringLiteral("REFRESH: Found new tokens from another process (version %1)").arg(tokens->version));
            AuthLogger::trail(AuthLogger::log(tag + QStringLiteral("OK Found new tokens version=%1 from other process").arg(tokens->version)));
            co_return TokenRefreshResult::succeeded(tokens->accessToken, tokens->refreshToken, true);
        }
    }
    Logger::warning(QStringLiteral("REFRESH: No new tokens found after polling - retrying refresh"));
    AuthLogger::trail(AuthLogger::log(tag + QStringLiteral("No new tokens after 2s polling - retrying")));
    const std::optional<TokenRefreshResult> retried = co_await retryRefresh(userId);
    if (retried) co_return *retried;
    Logger::error(QStringLiteral("REFRESH: All refresh attempts failed - returning failure (no sign-out)"));
    co_return TokenRefreshResult::failed(QStringLiteral("Refresh token already used and retry failed"));
}

// Makes one more attempt with whatever the store holds now, without the checks for age and expiry.
// No stored tokens, no session, a failed save and an exception are all answered with none, which
// the caller turns into its final failure.
QCoro::Task<std::optional<TokenRefreshResult>> TokenRefreshService::retryRefresh(QString userId) {
    try {
        const auto stored = co_await SecureTokenManager::readTokens();
        if (!stored) co_return std::nullopt;
        const auto session =
            co_await refreshSession(backend(), stored->refreshToken, QStringLiteral("Token refresh retry timed out after 10 seconds"));
        if (!session) co_return std::nullopt;
        const QString newRefresh = refreshTokenOf(*session, stored->refreshToken);
        const std::optional<int> saved =
            co_await SecureTokenManager::writeTokensAfter(*stored, session->accessToken, newRefresh, userId);
        if (!saved) co_return std::nullopt;
        Logger::info(QStringLiteral("REFRESH: Retry succeeded"));
        co_return TokenRefreshResult::succeeded(session->accessToken, newRefresh, false);
    } catch (...) {
        // Nothing may leave this handler as an exception: the recovery runs after the try block of
        // refreshLocked, so a throw from here would reach the caller of refreshTokens instead of a
        // failure result.
        Logger::error(QStringLiteral("REFRESH: Retry also failed: ") + core::currentExceptionText());
        co_return std::nullopt;
    }
}

}  // namespace velm::chat
