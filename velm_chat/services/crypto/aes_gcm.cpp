#include "velm_chat/services/crypto/aes_gcm.h"

#include "velm_chat/services/crypto/secure_random.h"

#include <openssl/evp.h>

#include <memory>

namespace velm::chat::crypto::aes_gcm {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

void checkParameters(const SecureBytes& key, QByteArrayView iv) {
    if (key.size() != kKeyBytes) throw std::invalid_argument("AES-256-GCM needs a 32-byte key");
    if (iv.size() != kIvBytes) throw std::invalid_argument("AES-256-GCM needs a 12-byte nonce");
}

CipherCtx newContext(bool encrypt, const SecureBytes& key, QByteArrayView iv) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) throw std::runtime_error("AES-GCM context allocation failed");
    auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kIvBytes, nullptr) != 1 ||
        init(ctx.get(), nullptr, nullptr, key.data(), reinterpret_cast<const unsigned char*>(iv.data())) != 1) {
        throw std::runtime_error("AES-GCM initialisation failed");
    }
    return ctx;
}

}  // namespace

QByteArray sealWithIv(const SecureBytes& key, QByteArrayView iv, QByteArrayView plaintext) {
    checkParameters(key, iv);
    CipherCtx ctx = newContext(true, key, iv);
    QByteArray out(plaintext.size() + kTagBytes, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    int len = 0;
    int total = 0;
    if (!plaintext.isEmpty()) {
        if (EVP_EncryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                              int(plaintext.size())) != 1) {
            throw std::runtime_error("AES-GCM encryption failed");
        }
        total = len;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), dst + total, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, dst + plaintext.size()) != 1) {
        throw std::runtime_error("AES-GCM encryption failed");
    }
    return out;
}

Sealed seal(const SecureBytes& key, QByteArrayView plaintext) {
    Sealed sealed;
    sealed.iv = QByteArray(reinterpret_cast<const char*>(secureRandomBytes(kIvBytes).data()), kIvBytes);
    sealed.ciphertextAndTag = sealWithIv(key, sealed.iv, plaintext);
    return sealed;
}

SecureBytes open(const SecureBytes& key, QByteArrayView iv, QByteArrayView ciphertextAndTag) {
    checkParameters(key, iv);
    if (ciphertextAndTag.size() < kTagBytes) throw std::invalid_argument("AES-GCM input shorter than its tag");
    const qsizetype bodyLen = ciphertextAndTag.size() - kTagBytes;
    CipherCtx ctx = newContext(false, key, iv);
    SecureBytes out(bodyLen);
    int len = 0;
    if (bodyLen > 0 &&
        EVP_DecryptUpdate(ctx.get(), out.data(), &len, reinterpret_cast<const unsigned char*>(ciphertextAndTag.data()),
                          int(bodyLen)) != 1) {
        throw AuthenticationError();
    }
    QByteArray tag = ciphertextAndTag.sliced(bodyLen).toByteArray();
    unsigned char scratch[16];
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), scratch, &len) != 1) {
        out.wipe();
        throw AuthenticationError();
    }
    return out;
}

}  // namespace velm::chat::crypto::aes_gcm
