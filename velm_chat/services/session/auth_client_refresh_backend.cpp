/*
 * Adapts the backend client's auth service to the token refresh: one call reads the refresh token
 * and user id the client holds, the other trades a refresh token for a new set. The client is held
 * by a guarded pointer, which turns null when the client is destroyed, so both calls test it
 * first.
 */
#include "velm_chat/services/session/auth_client_refresh_backend.h"

#include "supabase/auth_client.h"
#include "velm_chat/services/session/session_token_sync.h"
#include "velm_chat/utils/plain_exception.h"

namespace velm::chat {

AuthClientRefreshBackend::AuthClientRefreshBackend(supabase::AuthClient* client) : client_(client) {}

std::optional<TokenRefreshBackend::CurrentSession> AuthClientRefreshBackend::currentSession() const {
    if (!client_ || !client_->currentSession()) return std::nullopt;
    const supabase::AuthSession& s = *client_->currentSession();
    return CurrentSession{s.refreshToken, s.user.id};
}

QCoro::Task<std::optional<TokenRefreshBackend::RefreshedSession>> AuthClientRefreshBackend::refreshSession(QString refreshToken) {
    QPointer<supabase::AuthClient> client = client_;
    if (!client) throw PlainException(QStringLiteral("The backend client is gone"));
    // The refresh stores the renewal itself, under its lock; the session sync leaves that
    // one renewal to it, and only that one.
    SessionTokenSync::OwnRefresh own(client.data());
    const supabase::AuthResponse response = co_await client->refreshSession(std::move(refreshToken));
    // A reply without a session leaves the own-refresh guard unclaimed and answers none.
    if (!response.session) co_return std::nullopt;
    own.claim(response.session->accessToken, response.session->refreshToken);
    RefreshedSession out{response.session->accessToken, std::nullopt};
    // An empty refresh token is passed on as none, so the caller can tell a missing token from a
    // real one.
    if (!response.session->refreshToken.isEmpty()) out.refreshToken = response.session->refreshToken;
    co_return out;
}

}  // namespace velm::chat
