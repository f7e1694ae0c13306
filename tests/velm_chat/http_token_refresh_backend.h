/*
 * Declares a refresh backend whose successful refreshSession() call sets the session that
 * currentSession() reports, which is empty until then.
 */
#pragma once

#include "velm_chat/services/token_refresh_backend.h"

#include <memory>

namespace velm::supabase {
// A forward declaration is enough for the shared_ptr member and the constructor's signature.
class HttpTransport;
}

namespace velm::test {

// The backend's refresh grant over HTTP: POST {url}/auth/v1/token?grant_type=refresh_token.
class HttpTokenRefreshBackend final : public chat::TokenRefreshBackend {
public:
    HttpTokenRefreshBackend(std::shared_ptr<supabase::HttpTransport> transport, QString url, QString anonKey);
    std::optional<CurrentSession> currentSession() const override { return session_; }
    QCoro::Task<std::optional<RefreshedSession>> refreshSession(QString refreshToken) override;

private:
    std::shared_ptr<supabase::HttpTransport> transport_;
    QString url_, anonKey_;
    // Holds the last successful refresh; a failed one does not clear it.
    std::optional<CurrentSession> session_;
};

}  // namespace velm::test
