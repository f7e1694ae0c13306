#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace velm::devserver {

class PgConnection;
struct HttpCall;
struct HttpReply;

// The password authentication endpoints under /auth/v1: accounts in auth.users,
// HS256 access tokens, and refresh tokens that are each accepted once.
class AuthService {
public:
    AuthService(PgConnection& db, QByteArray secret, qint64 tokenLifetimeSeconds);

    // path: the part after /auth/v1/, e.g. "token".
    HttpReply handle(const HttpCall& call, const QString& path);

private:
    HttpReply signUp(const QJsonObject& body);
    HttpReply passwordGrant(const QJsonObject& body);
    HttpReply refreshGrant(const QJsonObject& body);
    HttpReply logout(const HttpCall& call);
    HttpReply user(const HttpCall& call);
    QString bearerUserId(const HttpCall& call, QJsonObject* claims);
    QJsonObject issueSession(const QByteArray& userJson, const QString& sessionId, const QString& parentId);

    PgConnection& db_;
    QByteArray secret_;
    qint64 tokenLifetime_;
};

}  // namespace velm::devserver
