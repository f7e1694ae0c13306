#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace velm::devserver {

class PgConnection;
class RateLimiter;
struct HttpCall;
struct HttpReply;

struct AuthSettings {
    qint64 tokenLifetimeSeconds = 3600;
    QString emailDomain;  // empty: any
};

// Shared by every thread's AuthService: sign-ins, sign-ups and refreshes per client
// address and per account.
struct AuthLimiters {
    RateLimiter& perAddress;
    RateLimiter& perAccount;
};

// The password authentication endpoints under /auth/v1: accounts in auth.users,
// sessions in auth.sessions, HS256 access tokens, and refresh tokens that are each
// accepted once; a spent token shown again ends its whole session.
class AuthService {
public:
    AuthService(PgConnection& db, QByteArray secret, AuthSettings settings, AuthLimiters limiters);

    // path: the part after /auth/v1/, e.g. "token".
    HttpReply handle(const HttpCall& call, const QString& path);

    // How many password hashes were checked: one per sign-in, known account or not.
    static qint64 passwordChecks();

private:
    HttpReply signUp(const HttpCall& call, const QJsonObject& body);
    HttpReply passwordGrant(const HttpCall& call, const QJsonObject& body);
    HttpReply refreshGrant(const HttpCall& call, const QJsonObject& body);
    HttpReply logout(const HttpCall& call);
    HttpReply user(const HttpCall& call);
    QString bearerUserId(const HttpCall& call, QJsonObject* claims);
    QJsonObject issueSession(const QByteArray& userJson, const QString& sessionId, const QString& parentId,
                             qint64 authenticatedAt);
    void limit(const HttpCall& call, const QString& action, const QString& account);
    bool passwordMatches(const QByteArray& password, const QByteArray& hash);
    QByteArray decoyHash();

    PgConnection& db_;
    QByteArray secret_;
    AuthSettings settings_;
    AuthLimiters limiters_;
    QByteArray decoyHash_;
};

}  // namespace velm::devserver
