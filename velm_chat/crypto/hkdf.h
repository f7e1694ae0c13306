#pragma once

#include "velm_chat/crypto/secure_bytes.h"

#include <QByteArrayView>

namespace velm::chat::crypto {

// HKDF-SHA256 (RFC 5869) over our HMAC-SHA256: extract with the salt (an empty salt
// counts as 32 zero bytes), then expand to length bytes (at most 255 * 32).
SecureBytes hkdfSha256(QByteArrayView inputKeyMaterial, QByteArrayView salt, QByteArrayView info, int length);

// The 32-byte form every key derivation of the system uses.
SecureBytes hkdfSha256Bytes(QByteArrayView inputKeyMaterial, QByteArrayView salt, QByteArrayView info);

}  // namespace velm::chat::crypto
