/*
 * A blocking HTTP client for tests. The constructor reads the address and keys from files in a
 * folder named by an environment variable. send() builds a request and runs the exchange()
 * coroutine to its end; signUp() goes through send(), while serviceToken() signs locally and makes
 * no request. Missing set-up and a failed sign-up throw, but an HTTP error status is returned for
 * the caller to check.
 */
#include "tests/backend/http/backend_client.h"

#include "core/clock.h"
#include "tests/support/task_runner.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>
#include <QUuid>

#include <gtest/gtest.h>
#include <qcoro/qcoronetworkreply.h>

#include <stdexcept>

namespace velm::test {
namespace {

// Trimming matters for the secret: a trailing newline would become part of the key and change
// every signature.
QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
    return file.readAll().trimmed();
}

// Request, method and body are taken by value so that they live in the coroutine's frame across
// the wait. The manager is a reference and has to outlive the task.
QCoro::Task<BackendResponse> exchange(QNetworkAccessManager& nam, QNetworkRequest request, QByteArray method,
                                      QByteArray body) {
    std::unique_ptr<QNetworkReply> reply(nam.sendCustomRequest(request, method, body));
    co_await reply.get();
    BackendResponse response;
    // Without an HTTP answer, such as a refused connection, the attribute is unset and the status
    // becomes 0.
    response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.body = reply->readAll();
    response.headers = reply->rawHeaderPairs();
    // QJsonDocument takes an object or array at the top, so a bare value is wrapped first: 42 is
    // parsed as [42] and its element taken. Text that is not JSON ends up as an undefined value,
    // and an empty body leaves json null.
    auto doc = QJsonDocument::fromJson(response.body);
    if (doc.isObject()) response.json = doc.object();
    else if (doc.isArray()) response.json = doc.array();
    else if (!response.body.isEmpty()) response.json = QJsonDocument::fromJson("[" + response.body + "]").array().at(0);
    co_return response;
}

}  // namespace

// Header names compare without regard to case and the first match wins. An absent header and an
// empty one both give an empty result.
QByteArray BackendResponse::header(const QByteArray& name) const {
    for (const auto& [k, v] : headers) {
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    }
    return {};
}

QString q(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

BackendClient::BackendClient() {
    const QString dir = qEnvironmentVariable("VELM_DEVBACKEND_DIR");
    if (dir.isEmpty()) throw std::runtime_error("VELM_DEVBACKEND_DIR is not set");
    // The offsets 13 and 18 are the lengths of the two prefixes. Values are taken as they stand,
    // so quotes would be kept, and other lines are ignored.
    for (const auto& line : readFile(QDir(dir).filePath("env")).split('\n')) {
        if (line.startsWith("SUPABASE_URL=")) url_ = QString::fromUtf8(line.mid(13));
        if (line.startsWith("SUPABASE_ANON_KEY=")) anonKey_ = line.mid(18);
    }
    secret_ = readFile(QDir(dir).filePath("server/jwt_secret"));
}

BackendResponse BackendClient::send(const QByteArray& method, const QString& pathAndQuery, const QByteArray& body,
                                    const QList<QPair<QByteArray, QByteArray>>& headers, const QString& bearer) {
    QNetworkAccessManager nam;
    // Strict mode does not repair a malformed address, so query values must arrive encoded, for
    // example through q().
    QNetworkRequest request(QUrl(url_ + pathAndQuery, QUrl::StrictMode));
    request.setRawHeader("apikey", anonKey_);
    request.setRawHeader("Content-Type", "application/json");
    if (!bearer.isEmpty()) request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    // Set last, so a caller's header replaces a default of the same name, apikey included.
    for (const auto& [k, v] : headers) request.setRawHeader(k, v);
    return runTask(exchange(nam, request, method, body));
}

BackendUser BackendClient::signUp(const QString& usernamePrefix) {
    BackendUser user;
    // Twelve random hex digits keep names apart between runs on the same backend; the email is
    // derived from the name in lower case.
    user.username = usernamePrefix + "_" + QUuid::createUuid().toString(QUuid::Id128).left(12);
    user.email = user.username.toLower() + "@velm.local";
    user.password = "pw-" + QUuid::createUuid().toString(QUuid::Id128);
    const QJsonObject body{{"email", user.email}, {"password", user.password}, {"data", QJsonObject{{"username", user.username}}}};
    auto response = send("POST", "/auth/v1/signup", QJsonDocument(body).toJson(QJsonDocument::Compact));
    if (response.status != 200) throw std::runtime_error("sign-up failed: " + response.body.toStdString());
    user.id = response.json["user"]["id"].toString();
    user.accessToken = response.json["access_token"].toString();
    user.refreshToken = response.json["refresh_token"].toString();
    return user;
}

QString BackendClient::serviceToken() const {
    // The server checks the expiry against its own wall clock, not a test's fake one.
    const qint64 now = core::SystemClock().nowMicros() / 1000000;
    const auto enc = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
    const QJsonObject claims{{"role", "service_role"}, {"iat", now}, {"exp", now + 600}};
    // The signature covers the encoded header and claims joined by a dot, so exactly these bytes
    // must also be sent. The encoding is base64url without padding, as JWT requires.
    const QByteArray input = QByteArray(R"({"alg":"HS256","typ":"JWT"})").toBase64(enc) + '.' +
                             QJsonDocument(claims).toJson(QJsonDocument::Compact).toBase64(enc);
    const QByteArray mac = QMessageAuthenticationCode::hash(input, secret_, QCryptographicHash::Sha256);
    return QString::fromLatin1(input + '.' + mac.toBase64(enc));
}

}  // namespace velm::test
