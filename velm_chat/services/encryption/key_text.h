#pragma once

#include "velm_chat/crypto/secure_bytes.h"

#include <QByteArray>
#include <QString>

namespace velm::chat::encryption {

// Base64 texts of stored and sent key material; one that is not base64 fails with
// "Invalid base64 in " and what it was.
QByteArray decodeBase64(const QString& text, const char* what);
crypto::SecureBytes decodeSecret(const QString& text, const QString& what);

}  // namespace velm::chat::encryption
