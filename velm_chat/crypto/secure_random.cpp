#include "velm_chat/crypto/secure_random.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace velm::chat::crypto {

// Fills the buffer from OpenSSL's RAND_bytes and throws on failure, so the initial zeros are not
// returned as random bytes.
SecureBytes secureRandomBytes(int count) {
    SecureBytes out(count);
    if (count > 0 && RAND_bytes(out.data(), count) != 1) throw std::runtime_error("Secure random generator failed");
    return out;
}

}  // namespace velm::chat::crypto
