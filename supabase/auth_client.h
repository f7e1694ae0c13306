#pragma once

#include "supabase/auth_session.h"
#include "supabase/http_transport.h"

#include <QObject>
#include <QUrl>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::platform {
class SecureStore;
}

namespace velm::supabase {

enum class SignOutScope { local, global, others };

// The auth service (/auth/v1): password sign-in, sign-up, refresh with a given refresh
// token, sign-out, the current session and its events. It never refreshes on its own: a
// refresh token is spent once, so the caller decides when (under its cross-process lock).
// The session is kept in the secure store only, under storageKey(). Refusals throw
// AuthException (status and the service's code); the transport's failures pass through.
class AuthClient : public QObject {
    Q_OBJECT

public:
    AuthClient(QUrl baseUrl, QString anonKey, std::shared_ptr<HttpTransport> transport, platform::SecureStore* store);

    // "sb-" + the first label of the backend host + "-auth-token".
    static QString storageKeyFor(const QUrl& baseUrl);
    // Whether a secure-store entry name is the saved session of some backend.
    static bool isStorageKey(const QString& key);
    QString storageKey() const { return storageKey_; }

    // Restores the stored session and tells it as initialSession (without one when none is
    // stored or the store cannot be read).
    QCoro::Task<> initialize();

    QCoro::Task<AuthResponse> signInWithPassword(QString email, QString password);
    // The user metadata goes with the new account; the answer has a session only when the
    // service signs the user in at once.
    QCoro::Task<AuthResponse> signUp(QString email, QString password, QJsonObject data = {});
    // Spends the given refresh token; a session in the answer replaces the current one.
    QCoro::Task<AuthResponse> refreshSession(QString refreshToken);
    // Adopts tokens stored elsewhere; an access token that has expired is renewed with the
    // refresh token (which spends it).
    QCoro::Task<AuthResponse> setSession(QString accessToken, QString refreshToken);
    // Ends the session on the server (this session by default) and here. The session here
    // ends whatever the server answers (except for the others scope); a failure other than
    // a server that no longer knows the session (401, 403, 404) is thrown after that.
    QCoro::Task<> signOut(SignOutScope scope = SignOutScope::local);

    const std::optional<AuthSession>& currentSession() const { return session_; }
    std::optional<AuthUser> currentUser() const;
    // The latest event, for listeners that arrive after it.
    const std::optional<AuthState>& lastState() const { return lastState_; }

    // GET /auth/v1/health: any HTTP answer is returned; only the transport throws.
    QCoro::Task<HttpResponse> health(qint64 timeoutMs = 4000, std::shared_ptr<HttpTransport> transport = {}) const;

Q_SIGNALS:
    void authStateChanged(const velm::supabase::AuthState& state);

private:
    HttpRequest request(const QByteArray& method, const QString& path, const QString& query = {}) const;
    QCoro::Task<QJsonObject> call(HttpRequest request);
    QCoro::Task<AuthResponse> adopt(QJsonObject answer, AuthChangeEvent event);
    QCoro::Task<> store(AuthSession session, AuthChangeEvent event);
    void publish(AuthChangeEvent event);

    QUrl authUrl_;
    QString anonKey_;
    std::shared_ptr<HttpTransport> transport_;
    platform::SecureStore* store_;
    QString storageKey_;
    std::optional<AuthSession> session_;
    std::optional<AuthState> lastState_;
};

}  // namespace velm::supabase
