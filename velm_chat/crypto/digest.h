#pragma once

#include "velm_chat/crypto/secure_bytes.h"

#include <QByteArray>
#include <QByteArrayView>

namespace velm::chat::crypto {

// SHA-256 of the bytes (32 bytes).
QByteArray sha256(QByteArrayView data);

// HMAC-SHA256 (RFC 2104) of the data under the key (32 bytes).
SecureBytes hmacSha256(QByteArrayView key, QByteArrayView data);

}  // namespace velm::chat::crypto
