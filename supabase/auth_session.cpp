/*
 * Builds users and sessions from the auth service's JSON, and turns sessions back into JSON. The
 * access token is the second source: when the answer lacks an expiry or a user,
 * AuthSession::fromJson decodes the token's claims to fill the gap. Reading goes through
 * jwt::claims to AuthUser and then AuthSession, and missing fields become empty or zero values
 * except where the token is required.
 */
#include "supabase/auth_session.h"

#include "core/clock.h"

#include <QJsonDocument>

namespace velm::supabase {

namespace jwt {
std::optional<QJsonObject> claims(const QString& token) {
    const QStringList parts = token.split(QLatin1Char('.'));
    // A signed token is header.payload.signature, so "a.b" or a five-part encrypted token gives no
    // claims.
    if (parts.size() != 3) return std::nullopt;
    // Without the abort flag Qt skips characters outside the alphabet and would return bytes for a
    // damaged payload.
    const auto decoded = QByteArray::fromBase64Encoding(parts[1].toLatin1(),
                                                        QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(*decoded);
    if (!doc.isObject()) return std::nullopt;
    return doc.object();
}
}  // namespace jwt

AuthUser AuthUser::fromJson(const QJsonObject& o) {
    AuthUser u;
    u.id = o.value(QLatin1String("id")).toString();
    if (o.value(QLatin1String("email")).isString()) u.email = o.value(QLatin1String("email")).toString();
    u.role = o.value(QLatin1String("role")).toString();
    u.userMetadata = o.value(QLatin1String("user_metadata")).toObject();
    u.appMetadata = o.value(QLatin1String("app_metadata")).toObject();
    u.raw = o;
    return u;
}

std::optional<AuthUser> AuthUser::fromAccessToken(const QString& accessToken) {
    const auto c = jwt::claims(accessToken);
    if (!c || !c->value(QLatin1String("sub")).isString()) return std::nullopt;
    QJsonObject o = *c;
    // Tokens name the user "sub" while fromJson reads "id". The id is added to a copy of the
    // claims, so `raw` carries it too and survives toJson.
    o.insert(QStringLiteral("id"), c->value(QLatin1String("sub")));
    return fromJson(o);
}

std::optional<AuthSession> AuthSession::fromJson(const QJsonObject& o) {
    if (!o.value(QLatin1String("access_token")).isString()) return std::nullopt;
    AuthSession s;
    s.accessToken = o.value(QLatin1String("access_token")).toString();
    s.refreshToken = o.value(QLatin1String("refresh_token")).toString();
    if (o.value(QLatin1String("token_type")).isString()) s.tokenType = o.value(QLatin1String("token_type")).toString();
    s.expiresIn = o.value(QLatin1String("expires_in")).toInteger();
    s.expiresAt = o.value(QLatin1String("expires_at")).toInteger();
    // Zero stands for "not known" through these fallbacks. With neither expires_at nor an exp
    // claim, expires_in 3600 at clock second 1000000 gives 1003600.
    if (s.expiresAt == 0) {
        const auto c = jwt::claims(s.accessToken);
        s.expiresAt = c ? c->value(QLatin1String("exp")).toInteger() : 0;
    }
    if (s.expiresAt == 0 && s.expiresIn > 0) s.expiresAt = core::clock().nowMs() / 1000 + s.expiresIn;
    if (o.value(QLatin1String("user")).isObject()) {
        s.user = AuthUser::fromJson(o.value(QLatin1String("user")).toObject());
    } else if (auto u = AuthUser::fromAccessToken(s.accessToken)) {
        s.user = *u;
    }
    return s;
}

QJsonObject AuthSession::toJson() const {
    // The user goes out as `raw`, not as the parsed fields, so fields this code doesn't read
    // survive a round trip through fromJson.
    return QJsonObject{{"access_token", accessToken}, {"refresh_token", refreshToken}, {"token_type", tokenType},
                       {"expires_in", expiresIn},     {"expires_at", expiresAt},       {"user", user.raw}};
}

// An unknown expiry (0) never counts as expired; the very second of expiresAt already does.
bool AuthSession::isExpired() const { return expiresAt > 0 && expiresAt <= core::clock().nowMs() / 1000; }

QString authChangeEventName(AuthChangeEvent event) {
    switch (event) {
    case AuthChangeEvent::initialSession: return QStringLiteral("initialSession");
    case AuthChangeEvent::signedIn: return QStringLiteral("signedIn");
    case AuthChangeEvent::signedOut: return QStringLiteral("signedOut");
    case AuthChangeEvent::tokenRefreshed: return QStringLiteral("tokenRefreshed");
    }
    return {};
}

}  // namespace velm::supabase
