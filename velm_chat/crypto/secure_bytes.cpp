/*
 * Holds secret bytes in a vector and erases them with OPENSSL_cleanse before the memory is given
 * up or reused. Assignment and the base64 conversions erase the old contents and their own
 * temporary buffers on the way.
 */
#include "velm_chat/crypto/secure_bytes.h"

#include <openssl/crypto.h>

namespace velm::chat::crypto {

SecureBytes::SecureBytes(QByteArrayView bytes)
    : bytes_(reinterpret_cast<const unsigned char*>(bytes.data()),
             reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()) {}

SecureBytes::SecureBytes(SecureBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

SecureBytes& SecureBytes::operator=(const SecureBytes& other) {
    // Without this test, self-assignment would wipe the source before copying it.
    if (this != &other) {
        wipe();
        bytes_ = other.bytes_;
    }
    return *this;
}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
    if (this != &other) {
        // The vector would release its old buffer without erasing it, so that is done first.
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

void SecureBytes::wipe() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
}

QString SecureBytes::toBase64() const {
    // fromRawData wraps the bytes without copying them, so the encoded array is the only temporary
    // to wipe.
    QByteArray encoded = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes_.data()), size()).toBase64();
    QString text = QString::fromLatin1(encoded);
    crypto::wipe(encoded);
    return text;
}

std::optional<SecureBytes> SecureBytes::fromBase64(const QString& text) {
    QByteArray latin = text.toLatin1();
    auto decoded = QByteArray::fromBase64Encoding(latin, QByteArray::AbortOnBase64DecodingErrors);
    // Wiped before the result is looked at, so that refused text is erased too.
    crypto::wipe(latin);
    if (!decoded) return std::nullopt;
    SecureBytes out(QByteArrayView(decoded.decoded));
    crypto::wipe(decoded.decoded);
    return out;
}

bool SecureBytes::operator==(const SecureBytes& other) const {
    // Differing sizes answer at once; for equal sizes CRYPTO_memcmp takes the same time wherever
    // the bytes differ.
    return bytes_.size() == other.bytes_.size() &&
           (bytes_.empty() || CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0);
}

void wipe(QByteArray& bytes) {
    // On a shared array data() would first detach, and the erasing would hit a fresh copy.
    if (!bytes.isEmpty() && !bytes.isDetached()) {
        bytes.clear();  // shared with another holder: only drop our reference
        return;
    }
    if (!bytes.isEmpty()) OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

}  // namespace velm::chat::crypto
