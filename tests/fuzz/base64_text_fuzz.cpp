// Fuzz target: base64 texts from the network (nonces, ciphertexts), through the key-text
// decoder (into a byte array and into inline storage), checked against Qt's strict decoder:
// both accept the same texts and agree on the bytes. Input bytes pick characters near the
// base64 alphabet, so that most texts are almost valid; the first byte picks the mapping.
#include "velm_chat/services/encryption/key_text.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace {

QString textOf(const uint8_t* data, size_t size) {
    static constexpr char16_t kNear[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/====-_ \r\n\0é\u0141\uff21";
    constexpr size_t kNearCount = sizeof kNear / sizeof *kNear;
    QString text;
    if (data[0] % 2 == 0) {
        for (size_t i = 1; i < size; ++i) text.append(QChar(kNear[data[i] % kNearCount]));
    } else {
        for (size_t i = 1; i + 1 < size; i += 2) text.append(QChar(char16_t(data[i] | data[i + 1] << 8)));
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const QString text = textOf(data, size);
    const auto expected = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    try {
        const QByteArray decoded = velm::chat::encryption::decodeBase64(text, "fuzz");
        if (!expected || decoded != expected.decoded) std::abort();
    } catch (const std::runtime_error&) {
        if (expected) std::abort();
    }
    // The same into inline storage, as received texts are opened.
    try {
        velm::chat::encryption::DecodedBytes decoded;
        velm::chat::encryption::decodeBase64Into(text, "fuzz", decoded);
        if (!expected || QByteArrayView(decoded.constData(), decoded.size()) != expected.decoded) std::abort();
    } catch (const std::runtime_error&) {
        if (expected) std::abort();
    }
    return 0;
}
