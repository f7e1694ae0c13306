/*
 * Serves sign-up, sign-in, refresh, sign-out and the user lookup, with Postgres holding the
 * accounts, sessions and hashed refresh tokens. handle() checks the API key, picks the endpoint
 * and turns thrown errors into replies. Sign-up and sign-in create a session row and then call
 * issueSession, which stores a refresh token and signs an access token; a refresh spends the old
 * token and calls it again for the same session. Endpoints that act for a signed-in user go
 * through bearerUserId first, which asks the database whether the session and account still exist.
 */
#include "backend/devserver/auth_service.h"

#include "backend/devserver/account_rules.h"
#include "backend/devserver/api_error.h"
#include "backend/devserver/caller.h"
#include "backend/devserver/http_exchange.h"
#include "backend/devserver/jwt.h"
#include "backend/devserver/pg_connection.h"
#include "backend/devserver/rate_limiter.h"
#include "core/clock.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <openssl/rand.h>

#include <atomic>

namespace velm::devserver {
namespace {

// Each statement that embeds this must name its row source "u". The cast to text lets the result
// be parsed, or sent to the client unchanged.
const QByteArray kUserJson = R"sql(jsonb_build_object(
  'id', u.id, 'aud', u.aud, 'role', u.role, 'email', u.email, 'phone', '',
  'email_confirmed_at', u.email_confirmed_at, 'confirmed_at', u.email_confirmed_at,
  'last_sign_in_at', u.last_sign_in_at, 'app_metadata', u.raw_app_meta_data,
  'user_metadata', u.raw_user_meta_data, 'identities', '[]'::jsonb,
  'created_at', u.created_at, 'updated_at', u.updated_at, 'is_anonymous', false)::text)sql";

// The cost of every stored hash; the decoy hash has it too, so that an unknown account
// costs a sign-in as much as a known one.
constexpr int kBcryptCost = 10;

// One count for the whole process; it is atomic because services on several threads add to it.
std::atomic<qint64> gPasswordChecks{0};

// Only this hash is stored. It has no salt, so that a token can be looked up by equality; the
// token's 32 random bytes make guessing hopeless without one.
QByteArray tokenHash(const QByteArray& token) {
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256).toHex();
}

QByteArray randomToken() {
    // 32 bytes become 43 characters of unpadded base64url, which need no escaping in JSON or a
    // URL.
    QByteArray bytes(32, '\0');
    // RAND_bytes reports success with 1 alone. Going on after a failure would hand out the
    // zero-filled buffer as a token.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(bytes.size())) != 1) {
        throw AuthError(500, "unexpected_failure", "Could not create a token");
    }
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QJsonObject parseObject(const QByteArray& body) {
    auto doc = QJsonDocument::fromJson(body);
    // Unparsable text gives a null document, so this one test refuses both broken JSON and valid
    // JSON that is an array.
    if (!doc.isObject()) throw AuthError(400, "bad_json", "Could not parse request body as JSON");
    return doc.object();
}

QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// An unknown address, a wrong password and an empty field share this answer, so the reply does not
// tell which it was.
AuthError badCredentials() { return AuthError(400, "invalid_credentials", "Invalid login credentials"); }
AuthError refreshNotFound() {
    return AuthError(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
}

}  // namespace

// The database connection and both limiters are held by reference and must outlive the service.
// The same secret verifies API keys and bearer tokens and signs new access tokens.
AuthService::AuthService(PgConnection& db, QByteArray secret, AuthSettings settings, AuthLimiters limiters)
    : db_(db), secret_(std::move(secret)), settings_(std::move(settings)), limiters_(limiters) {}

qint64 AuthService::passwordChecks() { return gPasswordChecks.load(); }

HttpReply AuthService::handle(const HttpCall& call, const QString& path) {
    try {
        // Answered before the key check, so a health probe needs no API key.
        if (path == "health" && call.method == "GET") {
            return HttpReply::json(200, QJsonObject{{"version", "devserver"}, {"name", "GoTrue"},
                                                    {"description", "GoTrue is a user registration and authentication API"}});
        }
        // The copy carries the apikey header alone, so identifyCaller judges nothing but the key.
        // With the authorization header included, a refresh sent along with an expired access
        // token would be refused here; endpoints that need the bearer token check it in
        // bearerUserId.
        const auto key = identifyCaller(HttpCall{call.method, call.path, {}, {{"apikey", call.header("apikey")}}, {}, {}}, secret_);
        if (key.failure == Caller::Failure::NoApiKey) {
            return HttpReply::json(401, QJsonObject{{"message", "No API key found in request"}});
        }
        if (key.failure != Caller::Failure::None) return HttpReply::json(401, QJsonObject{{"message", "Invalid API key"}});
        if (path == "signup" && call.method == "POST") return signUp(call, parseObject(call.body));
        if (path == "token" && call.method == "POST") {
            const QString grant = call.queryValue("grant_type");
            if (grant == "password") return passwordGrant(call, parseObject(call.body));
            if (grant == "refresh_token") return refreshGrant(call, parseObject(call.body));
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

// Spends one attempt of the caller's address and, when known, of the account.
void AuthService::limit(const HttpCall& call, const QString& action, const QString& account) {
    // Both attempts are taken before either result is tested, so an address over its limit still
    // uses up the account's allowance. The action is part of the key: sign-ups and sign-ins from
    // one address are counted apart.
    const bool addressOk = limiters_.perAddress.tryAcquire(action + '\n' + call.peerAddress);
    const bool accountOk = account.isEmpty() || limiters_.perAccount.tryAcquire(action + '\n' + account);
    if (!addressOk || !accountOk) throw AuthError(429, "over_request_rate_limit", "Request rate limit reached");
}

bool AuthService::passwordMatches(const QByteArray& password, const QByteArray& hash) {
    ++gPasswordChecks;
    // crypt() reads the salt and cost from the stored hash given as its second argument, so the
    // right password reproduces that hash exactly.
    auto result = db_.exec("SELECT extensions.crypt($1, $2) = $2", {password, hash});
    // value() yields an empty entry when there is no row, and that, like a null, counts as no
    // match.
    return result.rows.value(0).value(0) == SqlValue("t");
}

QByteArray AuthService::decoyHash() {
    // Made on first need and kept for the life of this service. It is the hash of a random token
    // that is then dropped.
    if (decoyHash_.isEmpty()) {
        auto made = db_.exec("SELECT extensions.crypt($1, extensions.gen_salt('bf', " + QByteArray::number(kBcryptCost) + "))",
                             {randomToken()});
        decoyHash_ = *made.rows[0][0];
    }
    return decoyHash_;
}

HttpReply AuthService::signUp(const HttpCall& call, const QJsonObject& body) {
    // passwordGrant normalises the address in the same way. If the two differed, an account could
    // be created that its owner's sign-in would not find.
    const QString email = body.value("email").toString().trimmed().toLower();
    const QString password = body.value("password").toString();
    // Counted before validation, so malformed requests use up the allowance too.
    limit(call, "signup", email);
    if (auto problem = emailProblem(email, settings_.emailDomain)) throw AuthError(400, "validation_failed", *problem);
    if (auto problem = passwordProblem(password)) {
        // True just when passwordProblem complained of the length: it tests control characters
        // first, and fewer than six UTF-16 units cannot exceed 72 bytes. So "abc" gives 422
        // weak_password, while 80 letters give 400 validation_failed.
        const bool weak = password.size() < kMinPasswordLength && !hasControlCharacters(password);
        throw AuthError(weak ? 422 : 400, weak ? "weak_password" : "validation_failed", *problem);
    }
    const QJsonValue data = body.value("data");
    // Absent or null data is allowed, and toObject() below then yields an empty object.
    if (!data.isUndefined() && !data.isNull() && !data.isObject()) {
        throw AuthError(400, "validation_failed", "data must be an object");
    }
    QString problem;
    const QString username = usernameFor(email, data.toObject().value("username"), &problem);
    if (username.isEmpty()) throw AuthError(422, "validation_failed", problem);
    QJsonObject metadata = data.toObject();
    // The checked name replaces what the client sent, or is added when it sent none, so the stored
    // metadata always has a username.
    metadata["username"] = username;
    const QByteArray metadataJson = QJsonDocument(metadata).toJson(QJsonDocument::Compact);
    const AuthError taken(422, "user_already_exists", "User already registered");
    auto session = db_.transaction([&] {
        // Looking first answers the common case without the cost of a bcrypt hash. It does not
        // settle a race; the unique-violation branch below does. An address and a name in use get
        // the same answer.
        if (!db_.exec("SELECT 1 FROM auth.users WHERE email = $1", {email.toUtf8()}).rows.isEmpty() ||
            !db_.exec("SELECT 1 FROM public.username_claims WHERE username_key = lower($1)"
                      " OR username_skeleton = public.username_skeleton($1)",
                      {username.toUtf8()})
                 .rows.isEmpty()) {
            throw taken;
        }
        PgResult created;
        // Errors are sorted here because handle() would report any PgError as a plain database
        // error.
        try {
            created = db_.exec(
                "WITH u AS (INSERT INTO auth.users (email, encrypted_password, raw_user_meta_data, raw_app_meta_data,"
                " email_confirmed_at, last_sign_in_at) VALUES ($1, extensions.crypt($2, extensions.gen_salt('bf', " +
                    QByteArray::number(kBcryptCost) + ")),"
                " $3::jsonb, '{\"provider\": \"email\", \"providers\": [\"email\"]}'::jsonb, now(), now()) RETURNING *)"
                " SELECT " + kUserJson + " FROM u",
                {email.toUtf8(), password.toUtf8(), metadataJson});
        } catch (const PgError& e) {
            // A sign-up that raced another for the same address or name.
            if (e.sqlState == "23505") throw taken;
            // The profile's own rules refused what the metadata names.
            if (e.sqlState == "22023") throw AuthError(422, "validation_failed", "The profile fields are not valid");
            throw AuthError(500, "unexpected_failure", "Database error saving new user");
        }
        // The insert names no id, so the account's id is read back from the returned row.
        const QJsonObject user = QJsonDocument::fromJson(*created.rows[0][0]).object();
        const QString sessionId = newId();
        // issueSession writes only the refresh token; the session row it refers to is the caller's
        // job.
        db_.exec("INSERT INTO auth.sessions (id, user_id) VALUES ($1::uuid, $2::uuid)",
                 {sessionId.toUtf8(), user.value("id").toString().toUtf8()});
        // The empty parent marks the first token of a session, and the current time becomes its
        // sign-in time.
        return issueSession(*created.rows[0][0], sessionId, {}, core::clock().nowMs() / 1000);
    });
    return HttpReply::json(200, session);
}

HttpReply AuthService::passwordGrant(const HttpCall& call, const QJsonObject& body) {
    const QString email = body.value("email").toString().trimmed().toLower();
    const QString password = body.value("password").toString();
    limit(call, "password", email);
    // Empty fields are refused without a hash, but after the attempt has been counted.
    if (email.isEmpty() || password.isEmpty()) throw badCredentials();
    // A password that cannot have been stored never matches; it still costs one hash.
    const bool storable = !hasControlCharacters(password) && password.toUtf8().size() <= kMaxPasswordBytes;
    // Input with control characters or an overlong password is kept away from the account query
    // and leaves through the same path as an unknown address.
    const bool plausible = storable && !hasControlCharacters(email);
    const auto found = plausible ? db_.exec("SELECT id::text, encrypted_password FROM auth.users WHERE email = $1",
                                            {email.toUtf8()})
                                 : PgResult();
    const bool known = !found.rows.isEmpty();
    const QByteArray hash = known ? found.rows[0][1].value_or(QByteArray()) : decoyHash();
    // The check runs even when the outcome is already certain. Returning before it would make
    // unknown addresses answer faster than known ones. "x" stands in for input that should not be
    // sent to the database.
    const bool matches = passwordMatches(plausible ? password.toUtf8() : QByteArray("x"), hash);
    // A match alone is not enough: the hash compared may have been the decoy.
    if (!known || !matches || !plausible) throw badCredentials();
    const QByteArray userId = *found.rows[0][0];
    auto session = db_.transaction([&] {
        auto user = db_.exec("WITH u AS (UPDATE auth.users SET last_sign_in_at = now() WHERE id = $1::uuid RETURNING *)"
                             " SELECT " + kUserJson + " FROM u",
                             {userId});
        // The account can be deleted between the lookup above and this update.
        if (user.rows.isEmpty()) throw badCredentials();
        const QString sessionId = newId();
        db_.exec("INSERT INTO auth.sessions (id, user_id) VALUES ($1::uuid, $2::uuid)", {sessionId.toUtf8(), userId});
        return issueSession(*user.rows[0][0], sessionId, {}, core::clock().nowMs() / 1000);
    });
    return HttpReply::json(200, session);
}

HttpReply AuthService::refreshGrant(const HttpCall& call, const QJsonObject& body) {
    const QByteArray token = body.value("refresh_token").toString().toUtf8();
    // The account is unknown until the token has been looked up, so at first only the address is
    // counted.
    limit(call, "refresh", {});
    if (token.isEmpty()) throw AuthError(400, "validation_failed", "Refresh Token is required");
    const QByteArray hash = tokenHash(token);
    auto owner = db_.exec("SELECT user_id::text, session_id::text FROM auth.refresh_tokens WHERE token_hash = $1", {hash});
    if (owner.rows.isEmpty()) throw refreshNotFound();
    // Now the owner is known and is counted as well. The different action name gives this step its
    // own address allowance, so one refresh does not count twice against "refresh".
    limit(call, "refresh-account", QString::fromUtf8(*owner.rows[0][0]));
    // The removal of a device ended its session: it says so, rather than looking like a
    // copied token.
    try {
        db_.exec("SELECT public.require_live_device_session($1)", {owner.rows[0][1]});
    } catch (const PgError& e) {
        // Only this state means an ended session, and its database message is passed on to the
        // client. Other errors go up to handle() and become a 500.
        if (e.sqlState != "28000") throw;
        throw AuthError(400, "session_not_found", e.message);
    }

    // The lambda returns these instead of throwing, so that it ends normally and the revocations
    // made for a reused token are kept. The matching errors are thrown after the transaction.
    enum class Outcome { Issued, Reused, Gone };
    QJsonObject session;
    const Outcome outcome = db_.transaction([&] {
        // Test and marking are one statement: of two refreshes that present the same token at
        // once, only one gets the row back.
        auto spent = db_.exec("UPDATE auth.refresh_tokens SET revoked = true, updated_at = now()"
                              " WHERE token_hash = $1 AND NOT revoked RETURNING id::text, user_id, session_id::text",
                              {hash});
        if (spent.rows.isEmpty()) {
            // A spent token shown again was copied: its whole session ends, for the thief
            // and the owner alike.
            auto family = db_.exec("SELECT session_id::text FROM auth.refresh_tokens WHERE token_hash = $1", {hash});
            // The token was there at the first lookup but has been deleted since.
            if (family.rows.isEmpty()) return Outcome::Gone;
            // Suppose token A was exchanged for B. Showing A again revokes B here, and deleting
            // the session makes bearerUserId refuse the access tokens that name it.
            db_.exec("UPDATE auth.refresh_tokens SET revoked = true, updated_at = now()"
                     " WHERE session_id = $1::uuid AND NOT revoked",
                     {family.rows[0][0]});
            db_.exec("DELETE FROM auth.sessions WHERE id = $1::uuid", {family.rows[0][0]});
            return Outcome::Reused;
        }
        const auto& row = spent.rows[0];
        // The session's creation is its sign-in time. Reading it back keeps that time unchanged
        // however often the session is refreshed.
        auto started = db_.exec("SELECT extract(epoch FROM created_at)::bigint::text FROM auth.sessions"
                                " WHERE id = $1::uuid AND user_id = $2::uuid",
                                {row[2], row[1]});
        auto user = db_.exec("SELECT " + kUserJson + " FROM auth.users u WHERE u.id = $1", {row[1]});
        // This returns normally, so the token stays spent even though no new one is issued.
        if (user.rows.isEmpty() || started.rows.isEmpty()) return Outcome::Gone;
        db_.exec("UPDATE auth.sessions SET updated_at = now() WHERE id = $1::uuid", {row[2]});
        // The spent token's row id becomes the parent of the new one, which chains the tokens of a
        // session in order of issue.
        session = issueSession(*user.rows[0][0], QString::fromUtf8(*row[2]), QString::fromUtf8(*row[0]),
                               started.rows[0][0]->toLongLong());
        return Outcome::Issued;
    });
    if (outcome == Outcome::Reused) throw AuthError(400, "refresh_token_already_used", "Invalid Refresh Token: already used");
    if (outcome == Outcome::Gone) throw refreshNotFound();
    return HttpReply::json(200, session);
}

QString AuthService::bearerUserId(const HttpCall& call, QJsonObject* claims) {
    const QByteArray authorization = call.header("authorization");
    if (!authorization.startsWith("Bearer ")) throw AuthError(401, "no_authorization", "This endpoint requires a Bearer token");
    // "Bearer " is seven characters long, hence mid(7).
    const auto check = verifyJwt(authorization.mid(7).trimmed(), secret_, core::clock().nowMs() / 1000);
    if (check.status == JwtCheck::Status::Expired) {
        throw AuthError(403, "bad_jwt", "invalid JWT: unable to parse or verify signature, token has invalid claims: token is expired");
    }
    const QString sub = check.claims.value("sub").toString();
    // The subject is cast to uuid in the statements below, so anything else must stop here or it
    // would surface as a database error. This also refuses a correctly signed key that has no
    // subject.
    if (check.status != JwtCheck::Status::Valid || QUuid::fromString(sub).isNull()) {
        throw AuthError(403, "bad_jwt", "invalid JWT: unable to parse or verify signature, signature is invalid");
    }
    // A token outlives its session: an ended session (a removed device, a sign-out) or a
    // deleted account acts no more, on its own sessions or the account's others.
    const QByteArray session = check.claims.value("session_id").toString().toUtf8();
    // The id is compared as text, so a malformed claim finds no row instead of failing a cast. The
    // session must also belong to the token's subject. A token without the claim skips this test.
    if (!session.isEmpty() && db_.exec("SELECT 1 FROM auth.sessions WHERE id::text = $1 AND user_id::text = $2",
                                       {session, sub.toUtf8()})
                                  .rows.isEmpty()) {
        throw AuthError(403, "session_not_found", "Session from session_id claim in JWT does not exist");
    }
    // Needed on its own for tokens that carry no session_id.
    if (db_.exec("SELECT 1 FROM auth.users WHERE id = $1::uuid", {sub.toUtf8()}).rows.isEmpty()) {
        throw AuthError(403, "user_not_found", "User from sub claim in JWT does not exist");
    }
    *claims = check.claims;
    return sub;
}

HttpReply AuthService::logout(const HttpCall& call) {
    QJsonObject claims;
    const QString userId = bearerUserId(call, &claims);
    // Without a scope, every session of the account is ended.
    const QString scope = call.queryValue("scope").isEmpty() ? "global" : call.queryValue("scope");
    const QByteArray session = claims.value("session_id").toString().toUtf8();
    QByteArray where;
    // Both statements below are sent two parameters, so $2 has to appear even in the scope that
    // does not depend on it.
    if (scope == "global") where = "user_id = $1::uuid AND $2::text IS NOT NULL";
    else if (scope == "local") where = "user_id = $1::uuid AND session_id::text = $2";
    else if (scope == "others") where = "user_id = $1::uuid AND session_id::text <> $2";
    else throw AuthError(400, "validation_failed", "Unsupported logout scope");
    // The sessions table calls the same value id: "session_id::text = $2" becomes "id::text = $2",
    // while user_id is left alone. The conditions are fixed text; values from the request travel
    // as parameters.
    const QByteArray sessionWhere = QByteArray(where).replace("session_id", "id");
    // Tokens and sessions change together, so a failure between the two statements does not leave
    // a half-finished sign-out.
    db_.transaction([&] {
        db_.exec("UPDATE auth.refresh_tokens SET revoked = true, updated_at = now() WHERE NOT revoked AND " + where,
                 {userId.toUtf8(), session});
        db_.exec("DELETE FROM auth.sessions WHERE " + sessionWhere, {userId.toUtf8(), session});
    });
    return HttpReply::empty(204);
}

HttpReply AuthService::user(const HttpCall& call) {
    QJsonObject claims;
    const QString userId = bearerUserId(call, &claims);
    auto found = db_.exec("SELECT " + kUserJson + " FROM auth.users u WHERE u.id = $1::uuid", {userId.toUtf8()});
    // The account may have been deleted since bearerUserId looked for it.
    if (found.rows.isEmpty()) throw AuthError(403, "user_not_found", "User from sub claim in JWT does not exist");
    return HttpReply::rawJson(200, *found.rows[0][0]);
}

// authenticatedAt: when the session signed in; it stays the same across refreshes, so
// that the server's procedures can ask how recent the sign-in of this session is.
QJsonObject AuthService::issueSession(const QByteArray& userJson, const QString& sessionId, const QString& parentId,
                                      qint64 authenticatedAt) {
    const QJsonObject user = QJsonDocument::fromJson(userJson).object();
    // The plain token appears only in the reply; the row below gets its hash, so it cannot be read
    // back later.
    const QByteArray refreshToken = randomToken();
    db_.exec("INSERT INTO auth.refresh_tokens (token_hash, user_id, session_id, parent_id)"
             " VALUES ($1, $2::uuid, $3::uuid, $4::bigint)",
             {tokenHash(refreshToken), user.value("id").toString().toUtf8(), sessionId.toUtf8(),
              parentId.isEmpty() ? SqlValue() : SqlValue(parentId.toUtf8())});
    const qint64 now = core::clock().nowMs() / 1000;
    // With the default lifetime of 3600, a token issued at 1000000 expires at 1003600.
    const qint64 expiresAt = now + settings_.tokenLifetimeSeconds;
    // The claims are a snapshot of the account: changed metadata reaches the client's token at the
    // next refresh. "iat" moves with each refresh, while the "amr" timestamp keeps the sign-in
    // time.
    const QJsonObject claims{
        {"aud", "authenticated"}, {"exp", expiresAt}, {"iat", now}, {"sub", user.value("id")},
        {"email", user.value("email")}, {"phone", ""}, {"app_metadata", user.value("app_metadata")},
        {"user_metadata", user.value("user_metadata")}, {"role", "authenticated"}, {"aal", "aal1"},
        {"amr", QJsonArray{QJsonObject{{"method", "password"}, {"timestamp", authenticatedAt}}}},
        {"session_id", sessionId}, {"is_anonymous", false}};
    return QJsonObject{{"access_token", QString::fromLatin1(signJwt(claims, secret_))},
                       {"token_type", "bearer"},
                       {"expires_in", settings_.tokenLifetimeSeconds},
                       {"expires_at", expiresAt},
                       {"refresh_token", QString::fromLatin1(refreshToken)},
                       {"user", user}};
}

}  // namespace velm::devserver
