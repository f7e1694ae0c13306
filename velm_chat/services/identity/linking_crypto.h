#pragma once

#include "velm_chat/crypto/p256.h"
#include "velm_chat/crypto/secure_bytes.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace velm::chat::linking_crypto {

// An 8-character link code of 40 random bits in the code alphabet.
QString mintLinkCode();
// A fresh ephemeral scalar d with 1 <= d < n.
crypto::SecureBytes mintEphemeralScalar();
// 0x04 || X || Y of d * G; throws "Ephemeral key generation produced no point".
QByteArray publicPointBytes(const crypto::SecureBytes& scalar);
// A validated peer point; throws std::runtime_error naming what is wrong.
crypto::p256::PublicPoint publicKeyFromBytes(QByteArrayView bytes);
// The one-time key of a run: HKDF-SHA256 of the ECDH X coordinate, the code as salt and
// the derivation label as info; the first 32 bytes.
crypto::SecureBytes runKey(const crypto::SecureBytes& ownScalar, const crypto::p256::PublicPoint& peer,
                           const QString& code);
// The 6-digit confirmation number of (new device's point, existing device's point, code).
QString confirmationNumber(QByteArrayView newDevicePoint, QByteArrayView existingDevicePoint, const QString& code);
// The number from the first 20 bits of a hash.
QString confirmationNumberOfHash(QByteArrayView hash);
// Any base64 form: standard or url alphabet, with or without "=", broken across lines.
QByteArray decodeBase64Any(const QString& text);

}  // namespace velm::chat::linking_crypto
