#pragma once

#include "velm_chat/crypto/aes_gcm.h"

#include <memory>

namespace velm::chat::crypto::aes_gcm {

// AES-256-GCM over the segments of one file: one key, its contexts set up once, each
// segment encrypted or decrypted in its own buffer. One owner, one thread.
class SegmentCipher {
public:
    explicit SegmentCipher(const SecureBytes& key);
    ~SegmentCipher();
    SegmentCipher(const SegmentCipher&) = delete;
    SegmentCipher& operator=(const SegmentCipher&) = delete;

    // Encrypts the len bytes at data and writes the tag behind them (data holds len + 16).
    void sealInPlace(QByteArrayView iv, unsigned char* data, qsizetype len);
    // Decrypts the lenWithTag - 16 bytes at data and checks the tag behind them; throws
    // AuthenticationError (with the bytes wiped) when it does not verify.
    void openInPlace(QByteArrayView iv, unsigned char* data, qsizetype lenWithTag);

private:
    struct Free {
        void operator()(evp_cipher_ctx_st* ctx) const;
    };
    SecureBytes key_;
    std::unique_ptr<evp_cipher_ctx_st, Free> encrypt_;
    std::unique_ptr<evp_cipher_ctx_st, Free> decrypt_;
};

}  // namespace velm::chat::crypto::aes_gcm
