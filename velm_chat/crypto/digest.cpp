#include "velm_chat/crypto/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace velm::chat::crypto {

QByteArray sha256(QByteArrayView data) {
    QByteArray out(32, '\0');
    unsigned int len = 0;
    if (EVP_Digest(data.data(), size_t(data.size()), reinterpret_cast<unsigned char*>(out.data()), &len,
                   EVP_sha256(), nullptr) != 1 || len != 32) {
        throw std::runtime_error("SHA-256 failed");
    }
    return out;
}

SecureBytes hmacSha256(QByteArrayView key, QByteArrayView data) {
    SecureBytes out(32);
    unsigned int len = 0;
    // HMAC() with a null key pointer would mean "no key"; an empty key must still be a key.
    static const char kEmpty = 0;
    const void* keyData = key.isEmpty() ? &kEmpty : key.data();
    if (!HMAC(EVP_sha256(), keyData, int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              size_t(data.size()), out.data(), &len) || len != 32) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return out;
}

}  // namespace velm::chat::crypto
