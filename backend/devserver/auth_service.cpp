#include "backend/devserver/auth_service.h"

#include "backend/devserver/api_error.h"
#include "backend/devserver/caller.h"
#include "backend/devserver/http_exchange.h"
#include "backend/devserver/jwt.h"
#include "backend/devserver/pg_connection.h"
#include "core/clock.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUuid>

#include <openssl/rand.h>

namespace velm::devserver {
namespace {

const QByteArray kUserJson = R"sql(jsonb_build_object(
  'id', u.id, 'aud', u.aud, 'role', u.role, 'email', u.email, 'phone', '',
  'email_confirmed_at', u.email_confirmed_at, 'confirmed_at', u.email_confirmed_at,
  'last_sign_in_at', u.last_sign_in_at, 'app_metadata', u.raw_app_meta_data,
  'user_metadata', u.raw_user_meta_data, 'identities', '[]'::jsonb,
  'created_at', u.created_at, 'updated_at', u.updated_at, 'is_anonymous', false)::text)sql";

constexpr int kMinPasswordLength = 6;

QByteArray tokenHash(const QByteArray& token) {
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256).toHex();
}

QByteArray randomToken() {
    QByteArray bytes(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(bytes.size())) != 1) {
        throw AuthError(500, "unexpected_failure", "Could not create a token");
    }
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QJsonObject parseObject(const QByteArray& body) {
    auto doc = QJsonDocument::fromJson(body);
    if (!doc.isObject()) throw AuthError(400, "bad_json", "Could not parse request body as JSON");
    return doc.object();
}

AuthError badCredentials() { return AuthError(400, "invalid_credentials", "Invalid login credentials"); }

}  // namespace

AuthService::AuthService(PgConnection& db, QByteArray secret, qint64 tokenLifetimeSeconds)
    : db_(db), secret_(std::move(secret)), tokenLifetime_(tokenLifetimeSeconds) {}

HttpReply AuthService::handle(const HttpCall& call, const QString& path) {
    try {
        if (path == "health" && call.method == "GET") {
            return HttpReply::json(200, QJsonObject{{"version", "devserver"}, {"name", "GoTrue"},
                                                    {"description", "GoTrue is a user registration and authentication API"}});
        }
        const auto key = identifyCaller(HttpCall{call.method, call.path, {}, {{"apikey", call.header("apikey")}}, {}}, secret_);
        if (key.failure == Caller::Failure::NoApiKey) {
            return HttpReply::json(401, QJsonObject{{"message", "No API key found in request"}});
        }
        if (key.failure != Caller::Failure::None) return HttpReply::json(401, QJsonObject{{"message", "Invalid API key"}});
        if (path == "signup" && call.method == "POST") return signUp(parseObject(call.body));
        if (path == "token" && call.method == "POST") {
            const QString grant = call.queryValue("grant_type");
            if (grant == "password") return passwordGrant(parseObject(call.body));
            if (grant == "refresh_token") return refreshGrant(parseObject(call.body));
            throw AuthError(400, "unsupported_grant_type", "unsupported_grant_type");
        }
        if (path == "logout" && call.method == "POST") return logout(call);
        if (path == "user" && call.method == "GET") return user(call);
        throw AuthError(404, "not_found", "Not Found");
    } catch (const AuthError& e) {
        return e.toReply();
    } catch (const PgError&) {
        return AuthError(500, "unexpected_failure", "Database error").toReply();
    }
}

HttpReply AuthService::signUp(const QJsonObject& body) {
    const QString email = body.value("email").toString().trimmed().toLower();
    const QString password = body.value("password").toString();
    static const QRegularExpression kEmail(R"(^[^@\s]+@[^@\s]+$)");
    if (!kEmail.match(email).hasMatch()) {
        throw AuthError(400, "validation_failed", "Unable to validate email address: invalid format");
    }
    if (password.size() < kMinPasswordLength) {
        throw AuthError(422, "weak_password", QString("Password should be at least %1 characters.").arg(kMinPasswordLength));
    }
    const QJsonValue data = body.value("data");
    if (!data.isUndefined() && !data.isNull() && !data.isObject()) {
        throw AuthError(400, "validation_failed", "data must be an object");
    }
    const QByteArray metadata = QJsonDocument(data.toObject()).toJson(QJsonDocument::Compact);
    auto session = db_.transaction([&] {
        if (!db_.exec("SELECT 1 FROM auth.users WHERE email = $1", {email.toUtf8()}).rows.isEmpty()) {
            throw AuthError(422, "user_already_exists", "User already registered");
        }
        PgResult created;
        try {
            created = db_.exec(
                "WITH u AS (INSERT INTO auth.users (email, encrypted_password, raw_user_meta_data, raw_app_meta_data,"
                " email_confirmed_at, last_sign_in_at) VALUES ($1, extensions.crypt($2, extensions.gen_salt('bf', 10)),"
                " $3::jsonb, '{\"provider\": \"email\", \"providers\": [\"email\"]}'::jsonb, now(), now()) RETURNING *)"
                " SELECT " + kUserJson + " FROM u",
                {email.toUtf8(), password.toUtf8(), metadata});
        } catch (const PgError&) {
            throw AuthError(500, "unexpected_failure", "Database error saving new user");
        }
        return issueSession(*created.rows[0][0], QUuid::createUuid().toString(QUuid::WithoutBraces), {});
    });
    return HttpReply::json(200, session);
}

HttpReply AuthService::passwordGrant(const QJsonObject& body) {
    const QString email = body.value("email").toString().trimmed().toLower();
    const QString password = body.value("password").toString();
    if (email.isEmpty() || password.isEmpty()) throw badCredentials();
    auto session = db_.transaction([&] {
        auto found = db_.exec("WITH u AS (UPDATE auth.users SET last_sign_in_at = now() WHERE email = $1"
                              " AND encrypted_password = extensions.crypt($2, encrypted_password) RETURNING *)"
                              " SELECT " + kUserJson + " FROM u",
                              {email.toUtf8(), password.toUtf8()});
        if (found.rows.isEmpty()) throw badCredentials();
        return issueSession(*found.rows[0][0], QUuid::createUuid().toString(QUuid::WithoutBraces), {});
    });
    return HttpReply::json(200, session);
}

HttpReply AuthService::refreshGrant(const QJsonObject& body) {
    const QByteArray token = body.value("refresh_token").toString().toUtf8();
    if (token.isEmpty()) throw AuthError(400, "validation_failed", "Refresh Token is required");
    const QByteArray hash = tokenHash(token);
    auto session = db_.transaction([&] {
        auto spent = db_.exec("UPDATE auth.refresh_tokens SET revoked = true, updated_at = now()"
                              " WHERE token_hash = $1 AND NOT revoked RETURNING id::text, user_id, session_id::text",
                              {hash});
        if (spent.rows.isEmpty()) {
            if (!db_.exec("SELECT 1 FROM auth.refresh_tokens WHERE token_hash = $1", {hash}).rows.isEmpty()) {
                throw AuthError(400, "refresh_token_already_used", "Invalid Refresh Token: already used");
            }
            throw AuthError(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
        }
        const auto& row = spent.rows[0];
        auto user = db_.exec("SELECT " + kUserJson + " FROM auth.users u WHERE u.id = $1", {row[1]});
        if (user.rows.isEmpty()) throw AuthError(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
        return issueSession(*user.rows[0][0], QString::fromUtf8(*row[2]), QString::fromUtf8(*row[0]));
    });
    return HttpReply::json(200, session);
}

QString AuthService::bearerUserId(const HttpCall& call, QJsonObject* claims) {
    const QByteArray authorization = call.header("authorization");
    if (!authorization.startsWith("Bearer ")) throw AuthError(401, "no_authorization", "This endpoint requires a Bearer token");
    const auto check = verifyJwt(authorization.mid(7).trimmed(), secret_, core::clock().nowMs() / 1000);
    if (check.status == JwtCheck::Status::Expired) {
        throw AuthError(403, "bad_jwt", "invalid JWT: unable to parse or verify signature, token has invalid claims: token is expired");
    }
    const QString sub = check.claims.value("sub").toString();
    if (check.status != JwtCheck::Status::Valid || QUuid::fromString(sub).isNull()) {
        throw AuthError(403, "bad_jwt", "invalid JWT: unable to parse or verify signature, signature is invalid");
    }
    *claims = check.claims;
    return sub;
}

HttpReply AuthService::logout(const HttpCall& call) {
    QJsonObject claims;
    const QString userId = bearerUserId(call, &claims);
    const QString scope = call.queryValue("scope").isEmpty() ? "global" : call.queryValue("scope");
    const QByteArray session = claims.value("session_id").toString().toUtf8();
    QByteArray where;
    if (scope == "global") where = "user_id = $1::uuid AND $2::text IS NOT NULL";
    else if (scope == "local") where = "user_id = $1::uuid AND session_id::text = $2";
    else if (scope == "others") where = "user_id = $1::uuid AND session_id::text <> $2";
    else throw AuthError(400, "validation_failed", "Unsupported logout scope");
    db_.exec("UPDATE auth.refresh_tokens SET revoked = true, updated_at = now() WHERE NOT revoked AND " + where,
             {userId.toUtf8(), session});
    return HttpReply::empty(204);
}

HttpReply AuthService::user(const HttpCall& call) {
    QJsonObject claims;
    const QString userId = bearerUserId(call, &claims);
    auto found = db_.exec("SELECT " + kUserJson + " FROM auth.users u WHERE u.id = $1::uuid", {userId.toUtf8()});
    if (found.rows.isEmpty()) throw AuthError(403, "user_not_found", "User from sub claim in JWT does not exist");
    return HttpReply::rawJson(200, *found.rows[0][0]);
}

QJsonObject AuthService::issueSession(const QByteArray& userJson, const QString& sessionId, const QString& parentId) {
    const QJsonObject user = QJsonDocument::fromJson(userJson).object();
    const QByteArray refreshToken = randomToken();
    db_.exec("INSERT INTO auth.refresh_tokens (token_hash, user_id, session_id, parent_id)"
             " VALUES ($1, $2::uuid, $3::uuid, $4::bigint)",
             {tokenHash(refreshToken), user.value("id").toString().toUtf8(), sessionId.toUtf8(),
              parentId.isEmpty() ? SqlValue() : SqlValue(parentId.toUtf8())});
    const qint64 now = core::clock().nowMs() / 1000;
    const qint64 expiresAt = now + tokenLifetime_;
    const QJsonObject claims{
        {"aud", "authenticated"}, {"exp", expiresAt}, {"iat", now}, {"sub", user.value("id")},
        {"email", user.value("email")}, {"phone", ""}, {"app_metadata", user.value("app_metadata")},
        {"user_metadata", user.value("user_metadata")}, {"role", "authenticated"}, {"aal", "aal1"},
        {"amr", QJsonArray{QJsonObject{{"method", "password"}, {"timestamp", now}}}},
        {"session_id", sessionId}, {"is_anonymous", false}};
    return QJsonObject{{"access_token", QString::fromLatin1(signJwt(claims, secret_))},
                       {"token_type", "bearer"},
                       {"expires_in", tokenLifetime_},
                       {"expires_at", expiresAt},
                       {"refresh_token", QString::fromLatin1(refreshToken)},
                       {"user", user}};
}

}  // namespace velm::devserver
