/*
 * Trades a refresh token for a new session through an injected HTTP transport and keeps the result
 * for currentSession(). An error status throws AuthException and a reply without an access token
 * gives an empty result; in both cases the session kept earlier stays as it was.
 */
#include "tests/velm_chat/http_token_refresh_backend.h"

#include "supabase/errors.h"
#include "supabase/http_transport.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace velm::test {

HttpTokenRefreshBackend::HttpTokenRefreshBackend(std::shared_ptr<supabase::HttpTransport> transport, QString url, QString anonKey)
    : transport_(std::move(transport)), url_(std::move(url)), anonKey_(std::move(anonKey)) {}

// The token is taken by value because it is needed again after the co_await, when a caller's
// reference might be gone.
QCoro::Task<std::optional<chat::TokenRefreshBackend::RefreshedSession>> HttpTokenRefreshBackend::refreshSession(QString refreshToken) {
    supabase::HttpRequest request;
    request.method = "POST";
    request.url = QUrl(url_ + QStringLiteral("/auth/v1/token?grant_type=refresh_token"));
    request.setHeader("apikey", anonKey_.toUtf8());
    request.setHeader("Content-Type", "application/json");
    request.body = QJsonDocument(QJsonObject{{QStringLiteral("refresh_token"), refreshToken}}).toJson(QJsonDocument::Compact);
    const supabase::HttpResponse response = co_await transport_->send(std::move(request));
    // A body that is not a JSON object becomes an empty one, so an error status still throws, just
    // with empty texts.
    const QJsonObject body = QJsonDocument::fromJson(response.body).object();
    if (response.status >= 400) {
        QString message = body.value(QStringLiteral("msg")).toString();
        if (message.isEmpty()) message = body.value(QStringLiteral("error_description")).toString();
        throw supabase::AuthException(message, response.status, body.value(QStringLiteral("error_code")).toString());
    }
    const QString access = body.value(QStringLiteral("access_token")).toString();
    if (access.isEmpty()) co_return std::nullopt;
    RefreshedSession session{access, std::nullopt};
    if (body.value(QStringLiteral("refresh_token")).isString()) session.refreshToken = body.value(QStringLiteral("refresh_token")).toString();
    // When the reply brings no new refresh token, the one just used is kept, while the returned
    // session leaves the field empty.
    session_ = CurrentSession{session.refreshToken.value_or(refreshToken),
                              body.value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toString()};
    co_return session;
}

}  // namespace velm::test
