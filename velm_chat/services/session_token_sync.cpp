/*
 * Mirrors the auth events of one client into SecureTokenManager. A sign-in or a renewal by the
 * client itself stores the new tokens, and a sign-out clears them. Each event starts a separate
 * coroutine, and the mutex in Shared makes these run one after another. A per-thread count of
 * OwnRefresh marks tells which renewals to leave alone.
 */
#include "velm_chat/services/session_token_sync.h"

#include "core/async.h"
#include "core/thread_context.h"
#include "supabase/auth_client.h"
#include "velm_chat/services/secure_token_manager.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

// One queue per client, so a sign-out never overtakes the sign-in before it.
struct SessionTokenSync::Shared {
    core::AsyncMutex order;
};

namespace {

// A count and not a flag, so that marks may overlap: with two alive, the end of one leaves 1 and
// renewals are still skipped.
struct OwnRefreshCount {
    int active = 0;
};

// Holds shared by value, which keeps the mutex alive when the SessionTokenSync is destroyed before
// the write is done.
QCoro::Task<> storeSet(std::shared_ptr<SessionTokenSync::Shared> shared, QString access, QString refresh, QString userId) {
    auto guard = co_await shared->order.lock();
    const bool saved = co_await SecureTokenManager::writeTokens(access, refresh, userId);
    if (!saved) Logger::error(QStringLiteral("SESSION: the new session could not be stored for the token refresh"));
}

QCoro::Task<> clearSet(std::shared_ptr<SessionTokenSync::Shared> shared) {
    auto guard = co_await shared->order.lock();
    co_await SecureTokenManager::clearTokens();
}

// Does no work under the lock; getting it means that the writes and clears queued earlier have
// released it.
QCoro::Task<> drain(std::shared_ptr<SessionTokenSync::Shared> shared) {
    auto guard = co_await shared->order.lock();
}

}  // namespace

SessionTokenSync::OwnRefresh::OwnRefresh() { ++core::ThreadContext::local<OwnRefreshCount>().active; }
SessionTokenSync::OwnRefresh::~OwnRefresh() { --core::ThreadContext::local<OwnRefreshCount>().active; }

SessionTokenSync::SessionTokenSync(supabase::AuthClient* client, QObject* parent)
    : QObject(parent), client_(client), shared_(std::make_shared<Shared>()) {
    connect(client, &supabase::AuthClient::authStateChanged, this, &SessionTokenSync::onAuthState);
}

QCoro::Task<> SessionTokenSync::settled() { return drain(shared_); }

void SessionTokenSync::onAuthState(const supabase::AuthState& state) {
    switch (state.event) {
    case supabase::AuthChangeEvent::initialSession:
        return;  // restored from the store, where the set was written with it
    case supabase::AuthChangeEvent::tokenRefreshed:
        if (core::ThreadContext::local<OwnRefreshCount>().active > 0) return;
        [[fallthrough]];
    case supabase::AuthChangeEvent::signedIn:
        // Without a session there are no tokens to write, and the stored set stays as it is.
        if (!state.session) return;
        core::start(storeSet(shared_, state.session->accessToken, state.session->refreshToken, state.session->user.id),
                    QStringLiteral("SessionTokenSync"));
        return;
    case supabase::AuthChangeEvent::signedOut:
        core::start(clearSet(shared_), QStringLiteral("SessionTokenSync"));
        return;
    }
}

}  // namespace velm::chat
