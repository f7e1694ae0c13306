#pragma once

#include "velm_chat/crypto/secure_bytes.h"

#include <QByteArray>
#include <QString>
#include <QVarLengthArray>

namespace velm::chat::encryption {

// Base64 texts of stored and sent key material; one that is not base64 fails with
// "Invalid base64 in " and what it was.
QByteArray decodeBase64(const QString& text, const char* what);
// Decoded bytes kept inline when short (a nonce, the ciphertext of an ordinary text).
using DecodedBytes = QVarLengthArray<char, 512>;
// The same decoding into `out`, with no allocation for a short text.
void decodeBase64Into(const QString& text, const char* what, DecodedBytes& out);
crypto::SecureBytes decodeSecret(const QString& text, const QString& what);

}  // namespace velm::chat::encryption
