#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QString>

#include <optional>

namespace velm::supabase {

// The auth service's user record; `raw` keeps every field as sent.
struct AuthUser {
    QString id;
    std::optional<QString> email;
    QString role;
    QJsonObject userMetadata;
    QJsonObject appMetadata;
    QJsonObject raw;

    static AuthUser fromJson(const QJsonObject& o);
    // What a session's access token says of its user (no network needed).
    static std::optional<AuthUser> fromAccessToken(const QString& accessToken);
};

struct AuthSession {
    QString accessToken;
    QString refreshToken;
    QString tokenType = QStringLiteral("bearer");
    qint64 expiresIn = 0;
    // Seconds since the epoch; from the answer, else from the token, else now + expiresIn.
    qint64 expiresAt = 0;
    AuthUser user;

    // A session answer ({access_token, refresh_token, expires_in, expires_at, user}); none
    // without an access token.
    static std::optional<AuthSession> fromJson(const QJsonObject& o);
    QJsonObject toJson() const;
    bool isExpired() const;
};

struct AuthResponse {
    std::optional<AuthSession> session;
    std::optional<AuthUser> user;
};

enum class AuthChangeEvent { initialSession, signedIn, signedOut, tokenRefreshed };

QString authChangeEventName(AuthChangeEvent event);

struct AuthState {
    AuthChangeEvent event = AuthChangeEvent::initialSession;
    std::optional<AuthSession> session;
};

namespace jwt {
// The claims of a JSON Web Token (unverified); none when it is not one.
std::optional<QJsonObject> claims(const QString& token);
}  // namespace jwt

}  // namespace velm::supabase

Q_DECLARE_METATYPE(velm::supabase::AuthState)
