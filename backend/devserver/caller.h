#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace velm::devserver {

struct HttpCall;

// Who makes a request: the role and claims of its bearer token, or of its API key when
// it carries no bearer token.
struct Caller {
    enum class Failure { None, NoApiKey, BadApiKey, BadToken, ExpiredToken, BadRole };
    Failure failure = Failure::None;
    QString role;
    QJsonObject claims;
    bool bearer = false;

    // The auth session its token belongs to; empty for API keys.
    QByteArray sessionId() const { return claims.value("session_id").toString().toUtf8(); }
    // The account its token names; empty for API keys.
    QByteArray userId() const { return claims.value("sub").toString().toUtf8(); }
};

// The roles a token may carry; anything else is refused.
bool isApiRole(const QString& role);

Caller identifyCaller(const HttpCall& call, const QByteArray& secret);

}  // namespace velm::devserver
