/*
 * Encrypts and decrypts with AES-256-GCM through OpenSSL's EVP contexts, keeping the tag directly
 * behind the ciphertext. The one-shot functions build a context per call; KeyedCiphers and
 * SegmentCipher keep one per key and direction and then change just its nonce. Control runs the
 * same path either way: check the sizes, prepare a context, hand it to sealIn or openIn. Those two
 * check no sizes themselves, so their input must have passed checkParameters or checkOpenInput
 * first.
 */
#include "velm_chat/crypto/aes_gcm.h"
#include "velm_chat/crypto/gcm_segments.h"


#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace velm::chat::crypto::aes_gcm {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Runs before key and nonce reach OpenSSL, which takes them as bare pointers and would read 32 and
// 12 bytes whatever their real length.
void checkParameters(const SecureBytes& key, QByteArrayView iv) {
    if (key.size() != kKeyBytes) throw std::invalid_argument("AES-256-GCM needs a 32-byte key");
    if (iv.size() != kIvBytes) throw std::invalid_argument("AES-256-GCM needs a 12-byte nonce");
}

CipherCtx newContext(bool encrypt, const SecureBytes& key, QByteArrayView iv) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) throw std::runtime_error("AES-GCM context allocation failed");
    auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    // The order matters: the cipher is chosen first, then the nonce length, and key and nonce come
    // last, so the nonce is read with its length already set.
    if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kIvBytes, nullptr) != 1 ||
        init(ctx.get(), nullptr, nullptr, key.data(), reinterpret_cast<const unsigned char*>(iv.data())) != 1) {
        throw std::runtime_error("AES-GCM initialisation failed");
    }
    return ctx;
}

}  // namespace

namespace {

// Sets the nonce of a context whose cipher and key are in place.
void restart(EVP_CIPHER_CTX* ctx, bool encrypt, QByteArrayView iv) {
    auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    // Null for cipher and key makes OpenSSL keep the ones it has, so the AES key schedule is not
    // computed again; the new nonce starts a new message.
    if (init(ctx, nullptr, nullptr, nullptr, reinterpret_cast<const unsigned char*>(iv.data())) != 1) {
        throw std::runtime_error("AES-GCM initialisation failed");
    }
}

// Writes plaintext.size() + 16 bytes to dst, which may be the plaintext's own address, as in
// SegmentCipher. OpenSSL counts in int, so the plaintext's size must fit one.
void sealIn(EVP_CIPHER_CTX* ctx, QByteArrayView plaintext, unsigned char* dst) {
    int len = 0;
    int total = 0;
    if (!plaintext.isEmpty()) {
        if (EVP_EncryptUpdate(ctx, dst, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                              int(plaintext.size())) != 1) {
            throw std::runtime_error("AES-GCM encryption failed");
        }
        total = len;
    }
    // GCM adds no padding, so the final call writes no bytes and the tag follows the ciphertext:
    // for 5 bytes of plaintext it fills dst[5] to dst[20]. An empty plaintext skips the update and
    // yields the tag alone.
    if (EVP_EncryptFinal_ex(ctx, dst + total, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, dst + plaintext.size()) != 1) {
        throw std::runtime_error("AES-GCM encryption failed");
    }
}

QByteArray sealIn(EVP_CIPHER_CTX* ctx, QByteArrayView plaintext) {
    QByteArray out(plaintext.size() + kTagBytes, Qt::Uninitialized);
    sealIn(ctx, plaintext, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

// Writes ciphertextAndTag.size() - kTagBytes bytes to `out`, wiped again when the tag fails.
void openIn(EVP_CIPHER_CTX* ctx, QByteArrayView ciphertextAndTag, unsigned char* out) {
    // Not negative, since checkOpenInput refused inputs under 16 bytes; 0 means an empty
    // plaintext, for which just the tag is checked.
    const qsizetype bodyLen = ciphertextAndTag.size() - kTagBytes;
    int len = 0;
    if (bodyLen > 0 &&
        EVP_DecryptUpdate(ctx, out, &len, reinterpret_cast<const unsigned char*>(ciphertextAndTag.data()),
                          int(bodyLen)) != 1) {
        OPENSSL_cleanse(out, size_t(bodyLen));
        throw AuthenticationError();
    }
    unsigned char tag[kTagBytes];
    std::memcpy(tag, ciphertextAndTag.data() + bodyLen, kTagBytes);
    unsigned char scratch[16];
    // The update above has already written unverified plaintext to out; the tag is compared in the
    // final call, hence the wipe before throwing.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx, scratch, &len) != 1) {
        if (bodyLen > 0) OPENSSL_cleanse(out, size_t(bodyLen));
        throw AuthenticationError();
    }
}

SecureBytes openIn(EVP_CIPHER_CTX* ctx, QByteArrayView ciphertextAndTag) {
    SecureBytes out(ciphertextAndTag.size() - kTagBytes);
    openIn(ctx, ciphertextAndTag, out.data());
    return out;
}

void checkOpenInput(const SecureBytes& key, QByteArrayView iv, QByteArrayView ciphertextAndTag) {
    checkParameters(key, iv);
    if (ciphertextAndTag.size() < kTagBytes) throw std::invalid_argument("AES-GCM input shorter than its tag");
}

// A nonce is no secret: drawn straight into its array.
QByteArray freshIv() {
    QByteArray iv(kIvBytes, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), kIvBytes) != 1) {
        throw std::runtime_error("Secure random generator failed");
    }
    return iv;
}

}  // namespace

QByteArray sealWithIv(const SecureBytes& key, QByteArrayView iv, QByteArrayView plaintext) {
    checkParameters(key, iv);
    CipherCtx ctx = newContext(true, key, iv);
    return sealIn(ctx.get(), plaintext);
}

Sealed seal(const SecureBytes& key, QByteArrayView plaintext) {
    Sealed sealed;
    sealed.iv = freshIv();
    sealed.ciphertextAndTag = sealWithIv(key, sealed.iv, plaintext);
    return sealed;
}

SecureBytes open(const SecureBytes& key, QByteArrayView iv, QByteArrayView ciphertextAndTag) {
    checkOpenInput(key, iv, ciphertextAndTag);
    CipherCtx ctx = newContext(false, key, iv);
    return openIn(ctx.get(), ciphertextAndTag);
}

void KeyedCiphers::Context::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

KeyedCiphers::KeyedCiphers() = default;
KeyedCiphers::~KeyedCiphers() = default;

// Finds or creates the entry for key and moves it to the back, so the front is the one unused
// longest: with A, B, C stored, a hit on A leaves B, C, A. The reference holds until the next
// entryFor or clear, which may move or erase entries.
KeyedCiphers::Entry& KeyedCiphers::entryFor(const SecureBytes& key) {
    constexpr size_t kKept = 16;
    for (size_t i = entries_.size(); i-- > 0;) {
        if (entries_[i].key == key) {
            if (i + 1 != entries_.size()) std::rotate(entries_.begin() + qsizetype(i), entries_.begin() + qsizetype(i) + 1, entries_.end());
            return entries_.back();
        }
    }
    if (entries_.size() >= kKept) entries_.erase(entries_.begin());
    entries_.push_back(Entry{key, nullptr, nullptr});
    return entries_.back();
}

Sealed KeyedCiphers::seal(const SecureBytes& key, QByteArrayView plaintext) {
    Sealed sealed;
    sealed.iv = freshIv();
    checkParameters(key, sealed.iv);
    Entry& e = entryFor(key);
    // A new entry has no contexts; each direction gets its own on first use. If newContext throws,
    // the pointer stays null and the next call tries again.
    if (!e.encrypt) {
        e.encrypt.reset(newContext(true, key, sealed.iv).release());
    } else {
        restart(e.encrypt.get(), true, sealed.iv);
    }
    sealed.ciphertextAndTag = sealIn(e.encrypt.get(), plaintext);
    return sealed;
}

// Checks the input and readies the key's decrypt context with this nonce. The pointer stays owned
// by entries_, so callers use it at once and don't keep it.
EVP_CIPHER_CTX* KeyedCiphers::decryptContext(const SecureBytes& key, QByteArrayView iv,
                                             QByteArrayView ciphertextAndTag) {
    checkOpenInput(key, iv, ciphertextAndTag);
    Entry& e = entryFor(key);
    if (!e.decrypt) {
        e.decrypt.reset(newContext(false, key, iv).release());
    } else {
        restart(e.decrypt.get(), false, iv);
    }
    return e.decrypt.get();
}

SecureBytes KeyedCiphers::open(const SecureBytes& key, QByteArrayView iv, QByteArrayView ciphertextAndTag) {
    return openIn(decryptContext(key, iv, ciphertextAndTag), ciphertextAndTag);
}

void KeyedCiphers::openInto(const SecureBytes& key, QByteArrayView iv, QByteArrayView ciphertextAndTag,
                            unsigned char* plain) {
    openIn(decryptContext(key, iv, ciphertextAndTag), ciphertextAndTag, plain);
}

void KeyedCiphers::clear() { entries_.clear(); }

void SegmentCipher::Free::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

SegmentCipher::SegmentCipher(const SecureBytes& key) : key_(key) {
    if (key_.size() != kKeyBytes) throw std::invalid_argument("AES-256-GCM needs a 32-byte key");
}

SegmentCipher::~SegmentCipher() = default;

void SegmentCipher::sealInPlace(QByteArrayView iv, unsigned char* data, qsizetype len) {
    checkParameters(key_, iv);
    if (!encrypt_) {
        encrypt_.reset(newContext(true, key_, iv).release());
    } else {
        restart(encrypt_.get(), true, iv);
    }
    sealIn(encrypt_.get(), QByteArrayView(reinterpret_cast<const char*>(data), len), data);
}

void SegmentCipher::openInPlace(QByteArrayView iv, unsigned char* data, qsizetype lenWithTag) {
    const QByteArrayView sealed(reinterpret_cast<const char*>(data), lenWithTag);
    checkOpenInput(key_, iv, sealed);
    if (!decrypt_) {
        decrypt_.reset(newContext(false, key_, iv).release());
    } else {
        restart(decrypt_.get(), false, iv);
    }
    // The plaintext overwrites data from its start and ends before the tag, so openIn can still
    // read the tag after decrypting.
    openIn(decrypt_.get(), sealed, data);
}

}  // namespace velm::chat::crypto::aes_gcm
