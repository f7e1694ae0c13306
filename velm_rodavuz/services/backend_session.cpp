/*
 * Puts the backend's auth client behind the session interface: its auth events are relayed as
 * signals, its session and last event are read through a guarded pointer, and a refresh spends the
 * token it is given.
 */
#include "velm_rodavuz/services/backend_session.h"

#include "supabase/auth_client.h"
#include "velm_chat/services/session/session_token_sync.h"

#include <stdexcept>

namespace velm::app {

AuthClientSession::AuthClientSession(supabase::AuthClient* client, QObject* parent)
    : BackendSession(parent), client_(client) {
    connect(client, &supabase::AuthClient::authStateChanged, this, &BackendSession::authStateChanged);
}

std::optional<supabase::AuthSession> AuthClientSession::currentSession() const {
    if (!client_) return std::nullopt;
    return client_->currentSession();
}

QCoro::Task<std::optional<supabase::AuthSession>> AuthClientSession::refreshSession(QString refreshToken) {
    QPointer<supabase::AuthClient> client = client_;
    if (!client) throw std::runtime_error("the backend client is gone");
    // The root state stores the renewal itself, under the file lock; the session sync
    // leaves that one renewal to it.
    chat::SessionTokenSync::OwnRefresh own(client.data());
    const supabase::AuthResponse response = co_await client->refreshSession(std::move(refreshToken));
    // Without a session in the answer nothing is claimed and the caller gets none. A refusal
    // thrown by the await skips this line too, and own is destroyed as the exception leaves.
    if (response.session) own.claim(response.session->accessToken, response.session->refreshToken);
    co_return response.session;
}

std::optional<supabase::AuthState> AuthClientSession::lastState() const {
    if (!client_) return std::nullopt;
    return client_->lastState();
}

}  // namespace velm::app
