/*
 * Builds and reads the JSON frames that two linking devices exchange, and seals and opens the
 * envelope carrying the account key. Incoming values are read leniently: numbers and booleans may
 * arrive as text, and a misfit yields false or nothing instead of an exception. The functions
 * share no state, so the order of frames is left to the callers.
 */
#include "velm_chat/services/identity/linking_protocol.h"

#include "velm_chat/crypto/aes_gcm.h"
#include "velm_chat/crypto/secure_random.h"
#include "velm_chat/models/provisioning.h"

#include <QJsonDocument>

#include <cmath>
#include <stdexcept>

namespace velm::chat::linking_protocol {

QString b64(QByteArrayView bytes) { return QString::fromLatin1(bytes.toByteArray().toBase64()); }

bool isTrue(const QJsonValue& value) {
    return value.isBool() ? value.toBool()
                          : value.isString() && value.toString().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

std::optional<qint64> asInt(const QJsonValue& value) {
    if (value.isDouble()) {
        const double d = value.toDouble();
        // 9e15 lies just below 2^53 (9007199254740992), so whole numbers within the limit are held
        // exactly by a double and the cast cannot overflow.
        if (!std::isfinite(d) || std::abs(d) > 9e15) return std::nullopt;
        return qint64(d);
    }
    if (value.isString()) {
        bool ok = false;
        const qint64 n = value.toString().toLongLong(&ok, 10);
        if (ok) return n;
    }
    return std::nullopt;
}

QJsonObject unwrap(const QJsonObject& message) {
    const QJsonValue payload = message.value(QLatin1String("payload"));
    return payload.isObject() ? payload.toObject() : message;
}

bool isRunFrame(const QJsonObject& frame, const QString& code) {
    // A missing or unreadable "v" gives nullopt, which never equals the version, so the frame is
    // rejected.
    if (asInt(frame.value(QLatin1String("v"))) != std::optional<qint64>(ProvisioningOffer::kVersion)) return false;
    // Only the received rid is trimmed and upper-cased; `code` must already be in that form to
    // match.
    return frame.value(QLatin1String("rid")).toString().trimmed().toUpper() == code;
}

QString velmCode(const QString& error) {
    const int at = error.indexOf(QLatin1String("velm_code="));
    if (at < 0) return {};
    QString code;
    // 10 is the length of "velm_code=". The text "velm_code=code_used: retry" yields "code_used",
    // since the colon ends the run of accepted characters.
    for (int i = at + 10; i < error.size() && (error[i].isLetterOrNumber() || error[i] == u'_'); ++i) code.append(error[i]);
    return code;
}

QJsonObject readyFrame(const QString& code, QByteArrayView ownPoint, bool verified) {
    return QJsonObject{{"v", 2}, {"rid", code}, {"eph_pub_old", b64(ownPoint)}, {"verified", verified}};
}

QJsonObject readyAckFrame(const QString& code) { return QJsonObject{{"v", 2}, {"rid", code}}; }

QJsonObject ackFrame(const QString& code, const QString& deviceId) {
    return QJsonObject{{"v", 2}, {"rid", code}, {"device_id", deviceId}, {"status", "linked"}};
}

QJsonObject sealedEnvelope(const crypto::SecureBytes& runKey, const QString& code, QByteArrayView ownPoint,
                           const QString& userId, const QString& identityScalar, const QString& keyId) {
    // Each call mints a new history key, so two envelopes of one run carry different ones.
    crypto::SecureBytes history = crypto::secureRandomBytes(32);
    QByteArray payload = QJsonDocument(QJsonObject{{"v", 2},
                                                   {"user_id", userId},
                                                   {"identity_scalar", identityScalar},
                                                   {"key_id", keyId},
                                                   {"history_transfer_key", history.toBase64()}})
                             .toJson(QJsonDocument::Compact);
    history.wipe();
    const crypto::aes_gcm::Sealed sealed = crypto::aes_gcm::seal(runKey, payload);
    crypto::wipe(payload);
    // The sender's point travels outside the ciphertext, so the receiver can compare it with the
    // point from the ready frame before trying to decrypt.
    return QJsonObject{{"v", 2},
                       {"rid", code},
                       {"eph_pub_old", b64(ownPoint)},
                       {"iv", b64(sealed.iv)},
                       {"ciphertext", b64(sealed.ciphertextAndTag)}};
}

std::optional<QJsonObject> openEnvelope(const crypto::SecureBytes& runKey, QByteArrayView iv, QByteArrayView sealed) {
    try {
        crypto::SecureBytes plain = crypto::aes_gcm::open(runKey, iv, sealed);
        const QJsonDocument doc = QJsonDocument::fromJson(plain.view().toByteArray());
        if (!doc.isObject()) throw std::runtime_error("not an object");
        return doc.object();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace velm::chat::linking_protocol
