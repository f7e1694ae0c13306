#pragma once

#include "velm_chat/crypto/secure_bytes.h"

#include <QByteArray>
#include <QByteArrayView>

#include <memory>
#include <stdexcept>
#include <vector>

struct evp_cipher_ctx_st;

namespace velm::chat::crypto {

// AES-256-GCM as every text, key wrap and envelope of the system uses it: 32-byte key,
// 12-byte nonce, 16-byte tag appended to the ciphertext, no associated data.
namespace aes_gcm {

inline constexpr int kKeyBytes = 32;
inline constexpr int kIvBytes = 12;
inline constexpr int kTagBytes = 16;

// A wrong key, a changed ciphertext or a changed nonce: the tag did not verify.
class AuthenticationError : public std::runtime_error {
public:
    AuthenticationError() : std::runtime_error("AES-GCM authentication failed") {}
};

struct Sealed {
    QByteArray iv;                // 12 bytes
    QByteArray ciphertextAndTag;  // plaintext length + 16 bytes
};

// Encrypts under a fresh random nonce.
Sealed seal(const SecureBytes& key, QByteArrayView plaintext);
// Encrypts under the given nonce (known-answer tests; never reuse a nonce under one key).
QByteArray sealWithIv(const SecureBytes& key, QByteArrayView iv, QByteArrayView plaintext);
// Decrypts and verifies; throws AuthenticationError on a tag mismatch and
// std::invalid_argument for a wrong key, nonce or input length.
SecureBytes open(const SecureBytes& key, QByteArrayView iv, QByteArrayView ciphertextAndTag);

// The same operations with the cipher contexts kept per key: a key seen before skips the
// context set-up and key schedule. Holds copies of the keys (wiped when dropped) and the
// few most recent of them; one owner, one thread.
class KeyedCiphers {
public:
    KeyedCiphers();
    ~KeyedCiphers();
    KeyedCiphers(const KeyedCiphers&) = delete;
    KeyedCiphers& operator=(const KeyedCiphers&) = delete;

    Sealed seal(const SecureBytes& key, QByteArrayView plaintext);
    SecureBytes open(const SecureBytes& key, QByteArrayView iv, QByteArrayView ciphertextAndTag);
    // The same into the caller's buffer of ciphertextAndTag.size() - kTagBytes bytes (which
    // the caller wipes); wiped here when the tag does not verify.
    void openInto(const SecureBytes& key, QByteArrayView iv, QByteArrayView ciphertextAndTag, unsigned char* plain);
    void clear();
    int size() const { return int(entries_.size()); }

private:
    struct Context {
        void operator()(evp_cipher_ctx_st* ctx) const;
    };
    struct Entry {
        SecureBytes key;
        std::unique_ptr<evp_cipher_ctx_st, Context> encrypt;
        std::unique_ptr<evp_cipher_ctx_st, Context> decrypt;
    };
    Entry& entryFor(const SecureBytes& key);
    evp_cipher_ctx_st* decryptContext(const SecureBytes& key, QByteArrayView iv, QByteArrayView ciphertextAndTag);
    std::vector<Entry> entries_;  // most recently used last
};

}  // namespace aes_gcm
}  // namespace velm::chat::crypto
