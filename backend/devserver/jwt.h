#pragma once

#include <QByteArray>
#include <QJsonObject>

namespace velm::devserver {

// HS256 JSON web tokens, the form the backend signs its access tokens and keys in.
QByteArray signJwt(const QJsonObject& claims, const QByteArray& secret);

struct JwtCheck {
    enum class Status { Valid, Invalid, Expired };
    Status status = Status::Invalid;
    QJsonObject claims;
};

// Checks the signature (strict base64url) and that "exp" is present and lies after
// nowSeconds.
JwtCheck verifyJwt(const QByteArray& token, const QByteArray& secret, qint64 nowSeconds);

}  // namespace velm::devserver
