/*
 * Derives key bytes with HMAC-SHA256 in two steps: the salt and input are condensed into prk, then
 * prk is run over chained blocks until length bytes are filled.
 */
#include "velm_chat/crypto/hkdf.h"

#include "velm_chat/crypto/digest.h"

#include <stdexcept>

namespace velm::chat::crypto {

namespace {
constexpr int kHashBytes = 32;
}

SecureBytes hkdfSha256(QByteArrayView inputKeyMaterial, QByteArrayView salt, QByteArrayView info, int length) {
    // The block counter is a single byte, so 255 blocks of 32 bytes, 8160 in all, are the limit; 0
    // gives an empty result.
    if (length < 0 || length > 255 * kHashBytes) throw std::invalid_argument("HKDF output length out of range");
    static const QByteArray kZeroSalt(kHashBytes, '\0');
    const SecureBytes prk = hmacSha256(salt.isEmpty() ? QByteArrayView(kZeroSalt) : salt, inputKeyMaterial);

    SecureBytes out(length);
    SecureBytes previous;
    qsizetype filled = 0;
    for (int counter = 1; filled < length; ++counter) {
        SecureBytes block(previous.size() + info.size() + 1);
        std::copy(previous.data(), previous.data() + previous.size(), block.data());
        std::copy(info.begin(), info.end(), block.data() + previous.size());
        block.data()[block.size() - 1] = static_cast<unsigned char>(counter);
        previous = hmacSha256(prk.view(), block.view());
        // The last block may be cut: for length 40 the takes are 32 and 8.
        const qsizetype take = std::min<qsizetype>(kHashBytes, length - filled);
        std::copy(previous.data(), previous.data() + take, out.data() + filled);
        filled += take;
    }
    return out;
}

SecureBytes hkdfSha256Bytes(QByteArrayView inputKeyMaterial, QByteArrayView salt, QByteArrayView info) {
    return hkdfSha256(inputKeyMaterial, salt, info, kHashBytes);
}

}  // namespace velm::chat::crypto
