#pragma once

#include "core/clock.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace velm::test {

// An unsigned three-part token around the given payload text.
inline QString jwtWithPayload(const QByteArray& payloadJson) {
    const auto enc = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
    return QString::fromLatin1(QByteArray(R"({"alg":"HS256","typ":"JWT"})").toBase64(enc) + '.' +
                               payloadJson.toBase64(enc) + ".c2lnbmF0dXJl");
}

// An unsigned token with these claims, as the auth service issues them.
inline QString makeJwt(const QJsonObject& claims) {
    return jwtWithPayload(QJsonDocument(claims).toJson(QJsonDocument::Compact));
}

// A token whose "exp" lies the given seconds after now (negative: already expired).
inline QString jwtExpiringIn(qint64 seconds, const QByteArray& subject = "user-1234567890") {
    const qint64 exp = core::clock().nowMicros() / 1000000 + seconds;
    return jwtWithPayload(R"({"sub":")" + subject + R"(","exp":)" + QByteArray::number(exp) + "}");
}

// The claims a token's middle part carries.
inline QJsonObject claimsOf(const QString& token) {
    return QJsonDocument::fromJson(QByteArray::fromBase64(token.split('.').value(1).toUtf8(),
                                                          QByteArray::Base64UrlEncoding)).object();
}

}  // namespace velm::test
