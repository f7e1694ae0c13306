/*
 * Signs users in and out against the auth service and keeps their session in memory and in the
 * secure store. Sign-in, sign-up and refresh build a request, send it through call(), which turns
 * refusals into exceptions, and give the answer to adopt(). A session found there goes through
 * store(), which saves it, makes it current and publishes the event. Coroutines can outlive the
 * client, so several hold a QPointer and check it after an await before they touch members again.
 */
#include "supabase/auth_client.h"

#include "supabase/backend_endpoint.h"
#include "supabase/error_mapping.h"
#include "supabase/errors.h"

#include "platform/secure_store.h"

#include "core/clock.h"

#include <QJsonDocument>
#include <QPointer>

#include <exception>

namespace velm::supabase {

// The secure store is not owned and must outlive the client and its running calls.
AuthClient::AuthClient(QUrl baseUrl, QString anonKey, std::shared_ptr<HttpTransport> transport,
                       platform::SecureStore* store)
    : anonKey_(std::move(anonKey)), transport_(std::move(transport)), store_(store),
      storageKey_(storageKeyFor(baseUrl)) {
    authUrl_ = serviceUrl(baseUrl, QStringLiteral("/auth/v1"));
}

// The host "abc.example.com" gives "sb-abc-auth-token"; a host without dots is used whole.
QString AuthClient::storageKeyFor(const QUrl& baseUrl) {
    return QStringLiteral("sb-") + baseUrl.host().section(QLatin1Char('.'), 0, 0) + QStringLiteral("-auth-token");
}

bool AuthClient::isStorageKey(const QString& key) {
    return key.startsWith(QStringLiteral("sb-")) && key.endsWith(QStringLiteral("-auth-token"));
}

std::optional<AuthUser> AuthClient::currentUser() const {
    if (!session_) return std::nullopt;
    return session_->user;
}

// The anon key stands in both headers; signOut sets Authorization again with the user's access
// token.
HttpRequest AuthClient::request(const QByteArray& method, const QString& path, const QString& query) const {
    HttpRequest r;
    r.method = method;
    r.url = authUrl_;
    r.url.setPath(authUrl_.path() + path);
    if (!query.isEmpty()) r.url.setQuery(query);
    r.setHeader("apikey", anonKey_.toUtf8());
    r.setHeader("Authorization", "Bearer " + anonKey_.toUtf8());
    return r;
}

QCoro::Task<QJsonObject> AuthClient::call(HttpRequest request) {
    const HttpResponse response = co_await transport_->send(std::move(request));
    if (response.status < 200 || response.status > 299) throw authError(response);
    // A body that is empty or not a JSON object becomes an empty object, so a success without
    // content does not fail.
    co_return QJsonDocument::fromJson(response.body).object();
}

// Callers set session_ first, since the event carries a copy of it. The state is kept before the
// signal, so a slot that reads lastState() finds this same event.
void AuthClient::publish(AuthChangeEvent event) {
    lastState_ = AuthState{event, session_};
    Q_EMIT authStateChanged(*lastState_);
}

QCoro::Task<> AuthClient::initialize() {
    QPointer<AuthClient> self(this);
    std::optional<AuthSession> restored;
    try {
        const std::optional<QString> text = co_await store_->read(storageKey_);
        if (text) restored = AuthSession::fromJson(QJsonDocument::fromJson(text->toUtf8()).object());
    } catch (const platform::SecureStoreError&) {
        // A store that cannot be read counts as no saved session; the event below still goes out.
        restored.reset();
    }
    if (!self) co_return;
    session_ = restored;
    publish(AuthChangeEvent::initialSession);
}

// Writes before it changes memory: when the write throws, the old session stays current and no
// event is sent.
QCoro::Task<> AuthClient::store(AuthSession session, AuthChangeEvent event) {
    QPointer<AuthClient> self(this);
    // The copy lives in the coroutine's frame, so it stays valid during the write even if the
    // client is deleted.
    const QString key = storageKey_;
    co_await store_->write(key, QString::fromUtf8(QJsonDocument(session.toJson()).toJson(QJsonDocument::Compact)));
    if (!self) co_return;
    session_ = std::move(session);
    publish(event);
}

// Reads three shapes of answer: a session, a bare user with a string "id", or a user under "user".
// Only a session is stored and published; any other object gives an empty response.
QCoro::Task<AuthResponse> AuthClient::adopt(QJsonObject answer, AuthChangeEvent event) {
    AuthResponse out;
    out.session = AuthSession::fromJson(answer);
    if (out.session) {
        out.user = out.session->user;
        co_await store(*out.session, event);
    } else if (answer.value(QLatin1String("id")).isString()) {
        out.user = AuthUser::fromJson(answer);
    } else if (answer.value(QLatin1String("user")).isObject()) {
        out.user = AuthUser::fromJson(answer.value(QLatin1String("user")).toObject());
    }
    co_return out;
}

// Parameters are taken by value, so the coroutine owns them across its awaits.
QCoro::Task<AuthResponse> AuthClient::signInWithPassword(QString email, QString password) {
    HttpRequest r = request("POST", QStringLiteral("/token"), QStringLiteral("grant_type=password"));
    r.setHeader("Content-Type", "application/json");
    r.body = QJsonDocument(QJsonObject{{"email", email}, {"password", password}}).toJson(QJsonDocument::Compact);
    QJsonObject answer = co_await call(std::move(r));
    co_return co_await adopt(std::move(answer), AuthChangeEvent::signedIn);
}

QCoro::Task<AuthResponse> AuthClient::signUp(QString email, QString password, QJsonObject data) {
    HttpRequest r = request("POST", QStringLiteral("/signup"));
    r.setHeader("Content-Type", "application/json");
    r.body = QJsonDocument(QJsonObject{{"email", email}, {"password", password}, {"data", data}})
                 .toJson(QJsonDocument::Compact);
    QJsonObject answer = co_await call(std::move(r));
    co_return co_await adopt(std::move(answer), AuthChangeEvent::signedIn);
}

QCoro::Task<AuthResponse> AuthClient::refreshSession(QString refreshToken) {
    // Thrown before any request, so an empty token costs no call to the server.
    if (refreshToken.isEmpty()) throw AuthException::sessionMissing();
    HttpRequest r = request("POST", QStringLiteral("/token"), QStringLiteral("grant_type=refresh_token"));
    r.setHeader("Content-Type", "application/json");
    r.body = QJsonDocument(QJsonObject{{"refresh_token", refreshToken}}).toJson(QJsonDocument::Compact);
    QJsonObject answer = co_await call(std::move(r));
    const AuthChangeEvent event = session_ ? AuthChangeEvent::tokenRefreshed : AuthChangeEvent::signedIn;
    co_return co_await adopt(std::move(answer), event);
}

// Reads the token locally and asks the server only when the token has expired.
QCoro::Task<AuthResponse> AuthClient::setSession(QString accessToken, QString refreshToken) {
    const auto claims = jwt::claims(accessToken);
    const auto user = AuthUser::fromAccessToken(accessToken);
    if (!claims || !user) throw AuthException(QStringLiteral("Invalid JWT: the access token cannot be read"), 400);
    AuthSession s;
    s.accessToken = accessToken;
    s.refreshToken = refreshToken;
    s.expiresAt = claims->value(QLatin1String("exp")).toInteger();
    // Milliseconds become seconds: an "exp" of 1000 at 700000 ms leaves 300, and an "exp" already
    // past gives 0.
    s.expiresIn = qMax<qint64>(0, s.expiresAt - core::clock().nowMs() / 1000);
    if (s.isExpired()) co_return co_await refreshSession(std::move(refreshToken));
    // Same user: keep the fuller record the service sent.
    s.user = (session_ && session_->user.id == user->id) ? session_->user : *user;
    const AuthChangeEvent event =
        (session_ && session_->user.id == user->id) ? AuthChangeEvent::tokenRefreshed : AuthChangeEvent::signedIn;
    // Built before s is moved into store(), which leaves s unusable.
    AuthResponse out{s, s.user};
    co_await store(std::move(s), event);
    co_return out;
}

QCoro::Task<> AuthClient::signOut(SignOutScope scope) {
    QPointer<AuthClient> self(this);
    std::exception_ptr serverFailure;
    if (session_) {
        // Indexed by the enum's value, so the order must match SignOutScope: local 0, global 1,
        // others 2.
        static const char* scopes[] = {"scope=local", "scope=global", "scope=others"};
        HttpRequest r = request("POST", QStringLiteral("/logout"), QString::fromLatin1(scopes[int(scope)]));
        r.setHeader("Authorization", "Bearer " + session_->accessToken.toUtf8());
        try {
            co_await call(std::move(r));
        } catch (const AuthException& e) {
            // The server no longer knows the session: it is over there already.
            if (e.statusCode() != 401 && e.statusCode() != 403 && e.statusCode() != 404) serverFailure = std::current_exception();
        } catch (...) {
            serverFailure = std::current_exception();
        }
        if (!self) co_return;
    }
    // This scope leaves the session here in place and sends no event, so a failure can be thrown
    // at once.
    if (scope == SignOutScope::others) {
        if (serverFailure) std::rethrow_exception(serverFailure);
        co_return;
    }
    // This device's session ends whatever the server answered; its failure is told after.
    session_.reset();
    const QString key = storageKey_;
    std::exception_ptr storeFailure;
    try {
        co_await store_->remove(key);
    } catch (...) {
        // Held back so that signedOut is still published when the saved entry cannot be removed.
        // If the server failed too, its failure is the one thrown.
        storeFailure = std::current_exception();
    }
    if (!self) co_return;
    publish(AuthChangeEvent::signedOut);
    if (serverFailure) std::rethrow_exception(serverFailure);
    if (storeFailure) std::rethrow_exception(storeFailure);
}

QCoro::Task<HttpResponse> AuthClient::health(qint64 timeoutMs, std::shared_ptr<HttpTransport> transport) const {
    HttpRequest r = request("GET", QStringLiteral("/health"));
    r.timeoutMs = timeoutMs;
    // Bypasses call(), so a 503 is returned like a 200. The local pointer keeps the transport
    // alive until the answer arrives.
    auto t = transport ? std::move(transport) : transport_;
    co_return co_await t->send(std::move(r));
}

}  // namespace velm::supabase
