#pragma once

#include "velm_chat/services/session/token_refresh_backend.h"

#include <QPointer>

namespace velm::supabase {
class AuthClient;
}

namespace velm::chat {

// The token refresh's view of the backend client's auth service.
class AuthClientRefreshBackend final : public TokenRefreshBackend {
public:
    explicit AuthClientRefreshBackend(supabase::AuthClient* client);
    std::optional<CurrentSession> currentSession() const override;
    QCoro::Task<std::optional<RefreshedSession>> refreshSession(QString refreshToken) override;

private:
    QPointer<supabase::AuthClient> client_;
};

}  // namespace velm::chat
