/*
 * Makes the key material of a link: codes, ephemeral P-256 scalars and points, the key both
 * devices derive, and the number people compare. A device mints a scalar, publishes its point,
 * checks the peer's bytes with publicKeyFromBytes and passes the result to runKey. No state is
 * kept between calls, and unusable input is reported by throwing.
 */
#include "velm_chat/services/identity/linking_crypto.h"

#include "velm_chat/crypto/derivation_labels.h"
#include "velm_chat/crypto/digest.h"
#include "velm_chat/crypto/hkdf.h"
#include "velm_chat/crypto/secure_random.h"
#include "velm_chat/models/provisioning.h"

#include <stdexcept>

namespace velm::chat::linking_crypto {

namespace {

// The group order n of P-256, big-endian.
constexpr unsigned char kOrder[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                      0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

bool isValidScalar(const crypto::SecureBytes& d) {
    bool zero = true;
    for (qsizetype i = 0; i < d.size(); ++i) zero = zero && d.data()[i] == 0;
    if (zero) return false;
    // Both numbers are big-endian, so the first differing byte decides. With d all 0xFF, the first
    // four bytes match and the fifth, 0xFF against 0x00, rejects it.
    for (int i = 0; i < 32; ++i) {
        if (d.data()[i] != kOrder[i]) return d.data()[i] < kOrder[i];
    }
    return false;  // d == n
}

}  // namespace

QString mintLinkCode() {
    crypto::SecureBytes random = crypto::secureRandomBytes(5);
    quint64 number = 0;
    for (int i = 0; i < 5; ++i) number = (number << 8) | random.data()[i];
    QString code;
    // 40 bits split into eight 5-bit indexes, highest first. Bytes 08 00 00 00 01 give the indexes
    // 1,0,0,0,0,0,0,1.
    for (int i = 7; i >= 0; --i) code.append(QLatin1Char(ProvisioningOffer::kAlphabet[(number >> (5 * i)) & 31]));
    number = 0;
    return code;  // the random bytes are wiped with `random`
}

crypto::SecureBytes mintEphemeralScalar() {
    for (;;) {
        crypto::SecureBytes d = crypto::secureRandomBytes(32);
        // An out-of-range draw is thrown away rather than reduced modulo n, which would favour
        // small scalars.
        if (isValidScalar(d)) return d;
    }
}

QByteArray publicPointBytes(const crypto::SecureBytes& scalar) {
    const auto point = crypto::p256::publicPointOf(scalar);
    if (!point) throw std::runtime_error("Ephemeral key generation produced no point");
    return point->bytes();
}

crypto::p256::PublicPoint publicKeyFromBytes(QByteArrayView bytes) {
    // The size test comes first, so at(0) is never read from an empty view. 65 is the 0x04 prefix
    // plus two 32-byte coordinates.
    if (bytes.size() != 65 || quint8(bytes.at(0)) != 0x04) throw std::runtime_error("Not an uncompressed P-256 point");
    try {
        return crypto::p256::PublicPoint::fromBytes(bytes);
    } catch (const std::runtime_error&) {
        throw std::runtime_error("Point is not on the P-256 curve");
    }
}

crypto::SecureBytes runKey(const crypto::SecureBytes& ownScalar, const crypto::p256::PublicPoint& peer,
                           const QString& code) {
    const auto shared = crypto::p256::sharedX(ownScalar, peer);
    if (!shared) throw std::runtime_error("Provisioning ECDH produced no point");
    const QByteArray salt = code.toUtf8();
    const crypto::SecureBytes okm =
        crypto::hkdfSha256(shared->view(), salt, QByteArrayView(crypto::labels::kLinkingDerivationLabel), 64);
    return crypto::SecureBytes(okm.view().first(32));  // `shared` and `okm` are wiped on release
}

QString confirmationNumberOfHash(QByteArrayView h) {
    // Bytes FF FF FF give 1044480 + 4080 + 15 = 1048575, which modulo 1000000 is shown as
    // "048575".
    const quint32 n = quint32(quint8(h.at(0))) * 4096 + quint32(quint8(h.at(1))) * 16 + (quint8(h.at(2)) >> 4);
    return QStringLiteral("%1").arg(n % 1000000, 6, 10, QLatin1Char('0'));
}

QString confirmationNumber(QByteArrayView newDevicePoint, QByteArrayView existingDevicePoint, const QString& code) {
    // Both devices must hash the new device's point first, whichever side they are, or their
    // numbers differ.
    QByteArray input(crypto::labels::kLinkingConfirmationLabel);
    input.append(newDevicePoint.data(), newDevicePoint.size());
    input.append(existingDevicePoint.data(), existingDevicePoint.size());
    input.append(code.toUtf8());
    return confirmationNumberOfHash(crypto::sha256(input));
}

QByteArray decodeBase64Any(const QString& text) {
    bool impossible = false;
    auto decoded = decodeLinkBase64(text, &impossible);
    if (impossible) throw ProvisioningFormatError(QStringLiteral("Not valid base64"));
    if (!decoded) throw std::invalid_argument("Not valid base64");
    return *decoded;
}

}  // namespace velm::chat::linking_crypto
