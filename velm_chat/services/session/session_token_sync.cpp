#include "velm_chat/services/session/session_token_sync.h"

#include "core/async.h"
#include "core/thread_context.h"
#include "supabase/auth_client.h"
#include "velm_chat/services/session/file_lock_manager.h"
#include "velm_chat/services/session/secure_token_manager.h"
#include "velm_chat/utils/logger.h"

#include <QJsonObject>

#include <map>
#include <vector>

namespace velm::chat {

// One queue per client, so a sign-out never overtakes the sign-in before it.
struct SessionTokenSync::Shared {
    core::AsyncMutex order;
};

namespace {

const QString kLabel = QStringLiteral("SessionTokenSync");

// The session events of one client held back while token refreshes through it are under
// way on this thread.
struct OwnWindow {
    struct Held {
        std::weak_ptr<SessionTokenSync::Shared> sync;
        supabase::AuthSession session;
    };
    int active = 0;
    std::vector<Held> held;
};

struct OwnRefreshes {
    std::map<const supabase::AuthClient*, OwnWindow> windows;
};

OwnWindow* activeWindow(const supabase::AuthClient* client) {
    auto& windows = core::ThreadContext::local<OwnRefreshes>().windows;
    const auto it = windows.find(client);
    return it == windows.end() || it->second.active == 0 ? nullptr : &it->second;
}

QCoro::Task<> storeSet(std::shared_ptr<SessionTokenSync::Shared> shared, QString access, QString refresh, QString userId) {
    auto guard = co_await shared->order.lock();
    const bool saved = co_await SecureTokenManager::writeTokens(access, refresh, userId);
    if (!saved) Logger::error(QStringLiteral("SESSION: the new session could not be stored for the token refresh"));
}

void startStore(const std::shared_ptr<SessionTokenSync::Shared>& shared, const supabase::AuthSession& session) {
    core::start(storeSet(shared, session.accessToken, session.refreshToken, session.user.id), kLabel);
}

QCoro::Task<> clearSet(std::shared_ptr<SessionTokenSync::Shared> shared) {
    auto guard = co_await shared->order.lock();
    co_await SecureTokenManager::clearTokens();
}

QCoro::Task<> drain(std::shared_ptr<SessionTokenSync::Shared> shared) {
    auto guard = co_await shared->order.lock();
}

std::optional<qint64> expiryOf(const QString& accessToken) {
    const auto claims = supabase::jwt::claims(accessToken);
    if (!claims) return std::nullopt;
    const QJsonValue exp = claims->value(QStringLiteral("exp"));
    if (!exp.isDouble()) return std::nullopt;
    return exp.toInteger();
}

// Whether the stored set lags the client's restored session: another account's set, or
// an older renewal of this account's (its access token expires before the session's).
bool lags(const SecureTokenData& stored, const supabase::AuthSession& session) {
    if (!stored.userId.isEmpty() && stored.userId != session.user.id) return true;
    if (stored.accessToken == session.accessToken && stored.refreshToken == session.refreshToken) return false;
    const auto storedExpiry = expiryOf(stored.accessToken);
    const auto sessionExpiry = expiryOf(session.accessToken);
    if (!sessionExpiry) return false;  // nothing shows the session to be the newer one
    return !storedExpiry || *storedExpiry < *sessionExpiry;
}

QCoro::Task<bool> fillIfLagging(supabase::AuthSession session) {
    const std::optional<SecureTokenData> stored = co_await SecureTokenManager::readTokens();
    if (stored && !lags(*stored, session)) co_return false;
    Logger::info(stored ? QStringLiteral("SESSION: the token set lags the restored session; storing the session")
                        : QStringLiteral("SESSION: no token set for the restored session; storing the session"));
    if (stored) {
        const std::optional<int> written = co_await SecureTokenManager::writeTokensAfter(
            *stored, session.accessToken, session.refreshToken, session.user.id);
        co_return written.has_value();
    }
    co_return co_await SecureTokenManager::writeTokens(session.accessToken, session.refreshToken, session.user.id);
}

// The read and the write are one step under the file lock: a refresh in another process
// cannot store a newer set in between that this write would then replace.
QCoro::Task<> fillRestored(std::shared_ptr<SessionTokenSync::Shared> shared, supabase::AuthSession session) {
    auto guard = co_await shared->order.lock();
    std::function<QCoro::Task<bool>()> action = [session]() { return fillIfLagging(session); };
    bool saved = true;
    try {
        saved = co_await FileLockManager::withLock<bool>(std::move(action));
    } catch (...) {
        Logger::error(QStringLiteral("SESSION: the restored session could not be compared with the token set: ") +
                      core::currentExceptionText());
        co_return;
    }
    if (!saved) Logger::debug(QStringLiteral("SESSION: the token set already holds the restored session or a newer one"));
}

}  // namespace

SessionTokenSync::OwnRefresh::OwnRefresh(const supabase::AuthClient* client) : client_(client) {
    ++core::ThreadContext::local<OwnRefreshes>().windows[client].active;
}

void SessionTokenSync::OwnRefresh::claim(const QString& accessToken, const QString& refreshToken) {
    OwnWindow* window = activeWindow(client_);
    if (!window) return;
    // The refresh's own event and every event before it: the client has moved on to the
    // claimed session, which the refresh stores.
    for (auto it = window->held.rbegin(); it != window->held.rend(); ++it) {
        if (it->session.accessToken == accessToken && it->session.refreshToken == refreshToken) {
            window->held.erase(window->held.begin(), it.base());
            return;
        }
    }
}

SessionTokenSync::OwnRefresh::~OwnRefresh() {
    auto& windows = core::ThreadContext::local<OwnRefreshes>().windows;
    const auto it = windows.find(client_);
    if (it == windows.end() || --it->second.active > 0) return;
    std::vector<OwnWindow::Held> held = std::move(it->second.held);
    windows.erase(it);
    // What is left was not the refresh's: the client's latest session goes to the set.
    if (held.empty()) return;
    if (auto sync = held.back().sync.lock()) startStore(sync, held.back().session);
}

SessionTokenSync::SessionTokenSync(supabase::AuthClient* client, QObject* parent)
    : QObject(parent), client_(client), shared_(std::make_shared<Shared>()) {
    connect(client, &supabase::AuthClient::authStateChanged, this, &SessionTokenSync::onAuthState);
    if (client->currentSession()) core::start(fillRestored(shared_, *client->currentSession()), kLabel);
}

QCoro::Task<> SessionTokenSync::settled() { return drain(shared_); }

void SessionTokenSync::onAuthState(const supabase::AuthState& state) {
    switch (state.event) {
    case supabase::AuthChangeEvent::initialSession:
        if (state.session) core::start(fillRestored(shared_, *state.session), kLabel);
        return;
    case supabase::AuthChangeEvent::tokenRefreshed:
    case supabase::AuthChangeEvent::signedIn:
        if (!state.session) return;
        // A client without a session reports the token refresh's renewal as a sign-in.
        if (OwnWindow* window = activeWindow(client_.data())) {
            window->held.push_back({shared_, *state.session});
            return;
        }
        startStore(shared_, *state.session);
        return;
    case supabase::AuthChangeEvent::signedOut:
        // A session held back during a refresh is over with the sign-out.
        if (OwnWindow* window = activeWindow(client_.data())) window->held.clear();
        core::start(clearSet(shared_), kLabel);
        return;
    }
}

}  // namespace velm::chat
