#pragma once

#include "supabase/auth_session.h"

#include <QObject>
#include <QPointer>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::supabase {
class AuthClient;
}

namespace velm::app {

// What the root state needs of the backend client's session: the session it holds, a
// refresh that spends a given refresh token, and the auth-state events.
class BackendSession : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual std::optional<supabase::AuthSession> currentSession() const = 0;
    // Spends the refresh token; the client adopts the new session. None when the answer
    // carried no session; a refusal throws.
    virtual QCoro::Task<std::optional<supabase::AuthSession>> refreshSession(QString refreshToken) = 0;
    // The latest event, which a listener that arrives later is handed at once.
    virtual std::optional<supabase::AuthState> lastState() const = 0;

Q_SIGNALS:
    void authStateChanged(const velm::supabase::AuthState& state);
};

// The backend client's auth service.
class AuthClientSession final : public BackendSession {
    Q_OBJECT

public:
    explicit AuthClientSession(supabase::AuthClient* client, QObject* parent = nullptr);

    std::optional<supabase::AuthSession> currentSession() const override;
    QCoro::Task<std::optional<supabase::AuthSession>> refreshSession(QString refreshToken) override;
    std::optional<supabase::AuthState> lastState() const override;

private:
    QPointer<supabase::AuthClient> client_;
};

}  // namespace velm::app
