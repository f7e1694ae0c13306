#pragma once

#include "velm_chat/crypto/secure_bytes.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

namespace velm::bench {

// Raw OpenSSL AES-256-GCM, file to file: one context, one nonce per 1 MiB chunk, each chunk
// followed by its tag (checked when opening); no derivation, no format. The baseline of the
// media benches.
inline void rawGcmFile(bool seal, const QString& in, const QString& out, const chat::crypto::SecureBytes& key) {
    constexpr qint64 kChunk = 1 << 20;
    QFile src(in);
    QFile dst(out);
    src.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    dst.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered);
    QByteArray buffer(kChunk + 16, Qt::Uninitialized);
    auto* b = reinterpret_cast<unsigned char*>(buffer.data());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char iv[12] = {};
    EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv, seal ? 1 : 0);
    for (quint32 i = 0;; ++i) {
        const qint64 n = src.read(buffer.data(), seal ? kChunk : kChunk + 16);
        const qint64 body = seal ? n : n - 16;
        if (body <= 0) break;
        std::memcpy(iv + 8, &i, 4);
        EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, seal ? 1 : 0);
        int len = 0;
        if (!seal) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, b + body);
        EVP_CipherUpdate(ctx, b, &len, b, int(body));
        if (EVP_CipherFinal_ex(ctx, b + len, &len) != 1) throw std::runtime_error("raw tag check failed");
        if (seal) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, b + body);
        dst.write(buffer.constData(), seal ? n + 16 : body);
    }
    EVP_CIPHER_CTX_free(ctx);
}

}  // namespace velm::bench
