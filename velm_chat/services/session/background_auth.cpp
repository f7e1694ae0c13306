/*
 * Gives a background context a signed-in backend client. ensureBackgroundAuth shares one running
 * attempt between callers and by default runs initSupabaseForBackground, which tries the client's
 * own live session first, then the stored tokens, then a refresh of them. Tokens from the last two
 * go through installTokens, which updates an existing session or fills an empty client and then
 * asks hasLiveSupabaseSession for the answer. The running attempt belongs to the thread context,
 * and failures caught on the way are logged and answered with false.
 */
#include "velm_chat/services/session/background_auth.h"

#include "core/async.h"
#include "core/thread_context.h"
#include "supabase/auth_client.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/session/secure_token_manager.h"
#include "velm_chat/services/session/token_refresh_service.h"
#include "velm_chat/utils/auth_logger.h"
#include "velm_chat/utils/logger.h"

#include <QUrl>

namespace velm::chat::background_auth {

namespace {

// The one margin for every expiry test here, the client's session and the stored set alike: a
// token with 3 minutes left is refreshed, one with 12 is used as it is.
constexpr int kExpiryBufferMinutes = 5;

// Kept per thread context, so a sign-in running in one context is not shared with another. An
// empty signIn means the default, initSupabaseForBackground.
struct Slot {
    core::SingleFlight<bool> flight;
    SignIn signIn;
};
Slot& slot() { return core::ThreadContext::local<Slot>(); }

bool expiring(const QString& accessToken) {
    return SecureTokenManager::isTokenExpiringSoon(accessToken, kExpiryBufferMinutes);
}

// Both logs of one step: the authentication log's "BG_" line and the ordinary one.
QCoro::Task<> note(QString authLine, QString line, bool error = false) {
    co_await AuthLogger::log(std::move(authLine));
    // An empty line means that only the authentication log gets an entry.
    if (line.isEmpty()) co_return;
    if (error) Logger::error(line);
    else Logger::info(line);
}

}  // namespace

bool hasLiveSupabaseSession() {
    try {
        // Asked before instance() is touched, so a context that never set up a client answers
        // false without relying on the catch below.
        if (!supabase::SupabaseClient::isInitialized()) return false;
        // current-session: whether this context's client holds a session at all, for the sign-in
        const auto& session = supabase::SupabaseClient::instance().auth().currentSession();
        // The token is tested for emptiness before its expiry is read. A session that exists but
        // is about to expire counts as not live, which is what sends a caller on to the stored
        // tokens.
        return session && !session->accessToken.isEmpty() && !expiring(session->accessToken);
    } catch (...) {
        return false;
    }
}

// Has three quiet ends: no session to update, the same access token already in place, or the new
// pair adopted. Errors are logged and swallowed, so a caller that needs to know the result must
// look at the client afterwards, as installTokens does.
QCoro::Task<> syncBgSdkSession(QString accessToken, QString refreshToken) {
    try {
        // current-session: the background sign-in brings this context's client up to date
        supabase::AuthClient& auth = supabase::SupabaseClient::instance().auth();
        const auto& session = auth.currentSession();
        if (!session) {
            co_await AuthLogger::log(QStringLiteral("BG_SDK_SYNC: SDK session is null — skipping (anon key is safe)"));
            co_return;
        }
        // The access token alone decides whether the client is up to date; setting the same one
        // again is skipped.
        if (session->accessToken == accessToken) {
            co_await AuthLogger::log(QStringLiteral("BG_SDK_SYNC: SDK already has correct tokens — skipping"));
            co_return;
        }
        // Only hashes of the refresh tokens go to the log, enough to see that one replaced the
        // other.
        co_await AuthLogger::log(QStringLiteral("BG_SDK_SYNC: Updating stale SDK session (old_refresh=") +
                                 AuthLogger::tokenHash(session->refreshToken) + QStringLiteral(" → new_refresh=") +
                                 AuthLogger::tokenHash(refreshToken) + QStringLiteral(")"));
        auto adopting = auth.setSession(accessToken, refreshToken);
        co_await std::move(adopting);
        co_await AuthLogger::log(QStringLiteral("BG_SDK_SYNC: OK — SDK session updated with fresh tokens"));
    } catch (...) {
        const QString error = core::currentExceptionText();
        Logger::error(QStringLiteral("BG_SDK_SYNC: Error syncing SDK session: ") + error);
        // A co_await is not allowed inside a catch handler, so the log write is started as a task
        // of its own instead of being awaited.
        core::start(AuthLogger::log(QStringLiteral("BG_SDK_SYNC: Error: ") + error), QStringLiteral("bg sdk sync log"));
    }
}

namespace {

// The stored or refreshed set, put into the client; a client that holds no session yet
// adopts it whole. Answers whether the client then sends a token the server takes, so that
// a true answer never leaves the steps after it on the anon key.
QCoro::Task<bool> installTokens(QString accessToken, QString refreshToken) {
    // Runs first and does nothing to a client without a session; the check below then covers that
    // case. A client that had a session skips the second part, so the pair is not set twice.
    co_await syncBgSdkSession(accessToken, refreshToken);
    // current-session: the background sign-in gives this context's client its session
    if (!supabase::SupabaseClient::instance().auth().currentSession()) {
        try {
            // current-session: the same sign-in, into the client it just found empty
            auto adopting = supabase::SupabaseClient::instance().auth().setSession(accessToken, refreshToken);
            co_await std::move(adopting);
            co_await AuthLogger::log(QStringLiteral("BG_SDK_SYNC: OK — stored tokens installed into the empty SDK session"));
        } catch (...) {
            const QString error = core::currentExceptionText();
            Logger::error(QStringLiteral("BG_SDK_SYNC: Error syncing SDK session: ") + error);
            core::start(AuthLogger::log(QStringLiteral("BG_SDK_SYNC: Error: ") + error), QStringLiteral("bg sdk sync log"));
        }
    }
    // The answer comes from the client's state, not from whether setSession threw: its errors were
    // swallowed above. A failed install into an empty client therefore ends as false, as does a
    // token that is already close to its expiry.
    co_return hasLiveSupabaseSession();
}

}  // namespace

QCoro::Task<bool> initSupabaseForBackground(QString url, QString anonKey) {
    co_await AuthLogger::log(QStringLiteral("BG_INIT: Background handler started"));
    try {
        // Guards the set-up, so a later background run on the same thread reuses the client, and
        // with it a session that may still be live.
        if (!supabase::SupabaseClient::isInitialized()) {
            auto starting = supabase::SupabaseClient::initialize(QUrl(url), anonKey);
            co_await std::move(starting);
            // Our client never refreshes a session by itself.
            Logger::info(QStringLiteral("BACKGROUND AUTH: Supabase initialized with autoRefreshToken=false"));
        }
        // current-session: the background sign-in looks at the session of the client it set up
        const auto& session = supabase::SupabaseClient::instance().auth().currentSession();
        if (session) {
            if (!expiring(session->accessToken)) {
                co_await note(QStringLiteral("BG_INIT: Existing session valid, JWT OK"),
                              QStringLiteral("BACKGROUND AUTH: Session valid, JWT not expired"));
                // A live session ends the work here: the secure store is not read and no refresh
                // is started.
                co_return true;
            }
            // Not an end: both this case and the missing session go on to the stored tokens, which
            // may be newer than what the client holds.
            co_await note(QStringLiteral("BG_INIT: JWT expired/expiring"),
                          QStringLiteral("BACKGROUND AUTH: JWT expired/expiring, need to refresh"));
        } else {
            co_await note(QStringLiteral("BG_INIT: No session, restoring from tokens"),
                          QStringLiteral("BACKGROUND AUTH: No session found, attempting to restore"));
        }

        auto reading = SecureTokenManager::readTokens();
        const std::optional<SecureTokenData> stored = co_await std::move(reading);
        if (!stored) {
            co_await note(QStringLiteral("BG_INIT: ERROR No tokens in SecureTokenManager"),
                          QStringLiteral("BACKGROUND AUTH: No tokens in SecureTokenManager"), true);
            // Without a stored set there is neither a token to install nor a user id to refresh
            // for, so the attempt ends.
            co_return false;
        }
        const QString version = QString::number(stored->version);
        co_await AuthLogger::log(QStringLiteral("BG_INIT: Tokens loaded (version ") + version + QStringLiteral(")"));
        if (!expiring(stored->accessToken)) {
            co_await note(QStringLiteral("BG_INIT: OK Token valid, syncing SDK session"),
                          QStringLiteral("BACKGROUND AUTH: Token valid (version ") + version +
                              QStringLiteral("), syncing SDK session"));
            // The stored token can be used without a refresh, which leaves the stored refresh
            // token unspent.
            auto installing = installTokens(stored->accessToken, stored->refreshToken);
            const bool usable = co_await std::move(installing);
            co_return usable;
        }
        co_await note(QStringLiteral("BG_INIT: Token expiring, refreshing. Current version=") + version +
                          QStringLiteral(" refresh=") + AuthLogger::tokenHash(stored->refreshToken),
                      QStringLiteral("BACKGROUND AUTH: Refreshing via TokenRefreshService..."));
        co_await AuthLogger::logJwtInfo(stored->accessToken, QStringLiteral("BG_INIT_JWT"));
        // The stored user id names the account to refresh, since the client may hold no session to
        // take it from.
        auto refreshing = TokenRefreshService::refreshTokens(stored->userId, 2, QStringLiteral("background_init"));
        const TokenRefreshResult refreshed = co_await std::move(refreshing);
        // Success without a refresh token goes the failure way, because installTokens needs the
        // whole pair. A set marked alreadyRefreshed is installed like a new one; the mark only
        // changes the log line.
        if (refreshed.success && !refreshed.refreshToken.isEmpty()) {
            const QString already = refreshed.alreadyRefreshed ? QStringLiteral("true") : QStringLiteral("false");
            co_await note(QStringLiteral("BG_INIT: OK Token refreshed (alreadyRefreshed=") + already + QStringLiteral(")"),
                          QStringLiteral("BACKGROUND AUTH: Token refreshed successfully"));
            auto installing = installTokens(refreshed.accessToken, refreshed.refreshToken);
            const bool usable = co_await std::move(installing);
            co_return usable;
        }
        co_await note(QStringLiteral("BG_INIT: ERROR Refresh failed: ") + refreshed.error,
                      QStringLiteral("BACKGROUND AUTH: Token refresh failed: ") + refreshed.error, true);
        co_await AuthLogger::dumpDiagnostics(QStringLiteral("Background token refresh failed"));
        // The failed refresh only answers false; the stored tokens are not cleared here, so a
        // later attempt can try again.
        co_return false;
    } catch (...) {
        const QString error = core::currentExceptionText();
        Logger::error(QStringLiteral("BACKGROUND AUTH: Error restoring session: ") + error);
        core::start(AuthLogger::log(QStringLiteral("BG_INIT: ERROR Exception: ") + error), QStringLiteral("bg init log"));
    }
    // Reached only after a caught exception; the paths inside the try return by themselves.
    co_return false;
}

QCoro::Task<bool> ensureBackgroundAuth(QString url, QString anonKey) {
    Slot& here = slot();
    // Copied out of the slot before the wait, so replacing the sign-in meanwhile does not change
    // an attempt that was already prepared.
    SignIn signIn = here.signIn ? here.signIn : SignIn(initSupabaseForBackground);
    // Not a coroutine itself: it hands on the task that signIn returns, with url and key passed by
    // value. A caller that joins a running attempt gets the answer for that attempt's url and key,
    // not for its own.
    auto attempt = [signIn, url, anonKey]() -> QCoro::Task<bool> { return signIn(url, anonKey); };
    auto sharing = here.flight.run(attempt);
    const bool ok = co_await std::move(sharing);
    co_return ok;
}

// Touches this thread's slot only and takes effect from the next ensureBackgroundAuth call.
void setSignInForTests(SignIn signIn) { slot().signIn = std::move(signIn); }

}  // namespace velm::chat::background_auth
