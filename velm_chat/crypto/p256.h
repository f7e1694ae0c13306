#pragma once

#include "velm_chat/crypto/secure_bytes.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace velm::chat::crypto::p256 {

inline constexpr int kCoordinateBytes = 32;
inline constexpr int kPointBytes = 65;

// A validated public point of NIST P-256 in its uncompressed 65-byte form 0x04 || X || Y.
class PublicPoint {
public:
    // Validates, in this order, and throws std::runtime_error with the text:
    // length 65 and prefix 0x04 ("Invalid public key format"); each coordinate below the
    // field prime ("Invalid public key: coordinate out of range"); the curve equation
    // ("Invalid public key: point is not on the P-256 curve"); not the point at infinity
    // ("Invalid public key: point at infinity").
    static PublicPoint fromBytes(QByteArrayView bytes);
    // Standard base64 of the 65 bytes (the published form); text that is not base64 is
    // refused with "Invalid public key format".
    static PublicPoint fromBase64(const QString& text);

    const QByteArray& bytes() const { return bytes_; }
    QString toBase64() const { return QString::fromLatin1(bytes_.toBase64()); }
    // Base64 of the SHA-256 digest of the 65 bytes.
    QString fingerprint() const;

    bool operator==(const PublicPoint& other) const { return bytes_ == other.bytes_; }

private:
    explicit PublicPoint(QByteArray bytes) : bytes_(std::move(bytes)) {}
    QByteArray bytes_;
};

// A private scalar is kept as stored; the arithmetic reads it as an unsigned big-endian
// integer reduced modulo the group order. A scalar that reduces to zero has no use.
bool isZeroScalar(const SecureBytes& scalar);

// G * d; none when the product is the point at infinity (d = 0 modulo the order).
std::optional<PublicPoint> publicPointOf(const SecureBytes& scalar);

// The 32-byte big-endian X coordinate of d * Q (raw ECDH); none at infinity.
std::optional<SecureBytes> sharedX(const SecureBytes& scalar, const PublicPoint& peer);

}  // namespace velm::chat::crypto::p256
