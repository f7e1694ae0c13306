#pragma once

#include "velm_chat/crypto/secure_bytes.h"

namespace velm::chat::crypto {

// count bytes from the operating system's cryptographically secure generator.
SecureBytes secureRandomBytes(int count);

}  // namespace velm::chat::crypto
