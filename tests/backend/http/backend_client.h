#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>

namespace velm::test {

// The P-256 generator point in its published form: a public key the server accepts.
inline const QString kPublishedTestKey =
    QStringLiteral("BGsX0fLhLEJH+Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT+NC4v4af5uO5+tKfA+eFivOM1drMV7Oy7ZAaDe/UfU=");

struct BackendResponse {
    int status = 0;
    QByteArray body;
    QJsonValue json;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray header(const QByteArray& name) const;
};

struct BackendUser {
    QString id;
    QString username;
    QString email;
    QString password;
    QString accessToken;
    QString refreshToken;
};

// Plain HTTP against the local backend that the test fixture started; its URL, anon key
// and signing secret come from the fixture's folder.
class BackendClient {
public:
    BackendClient();

    const QString& url() const { return url_; }
    const QByteArray& anonKey() const { return anonKey_; }
    const QByteArray& secret() const { return secret_; }

    // Sends with the anon key as apikey; bearer, when given, as Authorization.
    BackendResponse send(const QByteArray& method, const QString& pathAndQuery, const QByteArray& body = {},
                         const QList<QPair<QByteArray, QByteArray>>& headers = {}, const QString& bearer = {});

    // Registers a fresh account with a username of its own; fails the test when it cannot.
    BackendUser signUp(const QString& usernamePrefix = "u");
    // A token of the service role for ten minutes of the server's time: what the school's
    // own system and a test's set-up write with, past row-level security.
    QString serviceToken() const;

private:
    QString url_;
    QByteArray anonKey_;
    QByteArray secret_;
};

// Encodes a text for a query value.
QString q(const QString& text);

}  // namespace velm::test
