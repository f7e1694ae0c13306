#include "backend/devserver/jwt.h"

#include <QJsonDocument>

#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace velm::devserver {
namespace {

constexpr auto kBase64Url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

QByteArray hmacSha256(const QByteArray& key, const QByteArray& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.constData(), int(key.size()),
         reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()), out, &length);
    return QByteArray(reinterpret_cast<const char*>(out), int(length));
}

// Base64url without padding, in its one canonical spelling: a changed last character
// that decodes to the same bytes is refused, as stray bits in it would be.
std::optional<QByteArray> strictBase64Url(const QByteArray& segment) {
    auto decoded = QByteArray::fromBase64Encoding(segment, kBase64Url | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.toBase64(kBase64Url) != segment) return std::nullopt;
    return decoded.decoded;
}

std::optional<QJsonObject> decodeSegment(const QByteArray& segment) {
    auto decoded = strictBase64Url(segment);
    if (!decoded) return std::nullopt;
    QJsonParseError error;
    auto doc = QJsonDocument::fromJson(*decoded, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return doc.object();
}

}  // namespace

QByteArray signJwt(const QJsonObject& claims, const QByteArray& secret) {
    QJsonObject header{{"alg", "HS256"}, {"typ", "JWT"}};
    QByteArray signingInput = QJsonDocument(header).toJson(QJsonDocument::Compact).toBase64(kBase64Url) + '.' +
                              QJsonDocument(claims).toJson(QJsonDocument::Compact).toBase64(kBase64Url);
    return signingInput + '.' + hmacSha256(secret, signingInput).toBase64(kBase64Url);
}

JwtCheck verifyJwt(const QByteArray& token, const QByteArray& secret, qint64 nowSeconds) {
    JwtCheck check;
    auto parts = token.split('.');
    if (parts.size() != 3) return check;
    auto header = decodeSegment(parts[0]);
    if (!header || header->value("alg").toString() != "HS256") return check;
    auto signature = strictBase64Url(parts[2]);
    auto expected = hmacSha256(secret, parts[0] + '.' + parts[1]);
    if (!signature || signature->size() != expected.size() ||
        CRYPTO_memcmp(signature->constData(), expected.constData(), size_t(expected.size())) != 0) {
        return check;
    }
    auto claims = decodeSegment(parts[1]);
    if (!claims) return check;
    check.claims = *claims;
    // A token that never expires is not accepted, whoever signed it.
    auto exp = claims->value("exp");
    if (!exp.isDouble()) return check;
    if (qint64(exp.toDouble()) <= nowSeconds) {
        check.status = JwtCheck::Status::Expired;
        return check;
    }
    check.status = JwtCheck::Status::Valid;
    return check;
}

}  // namespace velm::devserver
