#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>
#include <vector>

namespace velm::chat::crypto {

// Bytes of a secret (a key, a scalar, a shared secret). Every copy is wiped when it is
// released, so no secret outlives its last holder in memory.
class SecureBytes {
public:
    SecureBytes() = default;
    // n zero bytes.
    explicit SecureBytes(qsizetype n) : bytes_(size_t(n), 0) {}
    explicit SecureBytes(QByteArrayView bytes);
    SecureBytes(const SecureBytes& other) = default;
    SecureBytes(SecureBytes&& other) noexcept;
    SecureBytes& operator=(const SecureBytes& other);
    SecureBytes& operator=(SecureBytes&& other) noexcept;
    ~SecureBytes() { wipe(); }

    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }
    qsizetype size() const { return qsizetype(bytes_.size()); }
    bool isEmpty() const { return bytes_.empty(); }
    QByteArrayView view() const { return QByteArrayView(bytes_.data(), size()); }

    // Standard base64 with "=" fill; the form in which secrets are stored.
    QString toBase64() const;
    // Strict standard base64; none for text that is not.
    static std::optional<SecureBytes> fromBase64(const QString& text);

    // Constant-time comparison.
    bool operator==(const SecureBytes& other) const;

    void wipe();

private:
    std::vector<unsigned char> bytes_;
};

// Wipes a temporary buffer that held secret bytes.
void wipe(QByteArray& bytes);

}  // namespace velm::chat::crypto
