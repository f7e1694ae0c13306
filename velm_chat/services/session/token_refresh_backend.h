#pragma once

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// What the token refresh needs of the backend client of its thread context.
class TokenRefreshBackend {
public:
    struct CurrentSession {
        QString refreshToken;
        QString userId;
    };
    struct RefreshedSession {
        QString accessToken;
        std::optional<QString> refreshToken;  // the backend may leave it out
    };

    virtual ~TokenRefreshBackend() = default;
    // The client's own session, none when it has none.
    virtual std::optional<CurrentSession> currentSession() const = 0;
    // The session refresh with the given refresh token; none when the answer has no
    // session. A refusal throws supabase::AuthException. On success the client adopts the
    // new session as its own.
    virtual QCoro::Task<std::optional<RefreshedSession>> refreshSession(QString refreshToken) = 0;
};

}  // namespace velm::chat
