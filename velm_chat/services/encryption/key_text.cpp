#include "velm_chat/services/encryption/key_text.h"

#include "velm_chat/services/encryption/encryption_failure.h"

#include <utility>

namespace velm::chat::encryption {

QByteArray decodeBase64(const QString& text, const char* what) {
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) fail(QStringLiteral("Invalid base64 in ") + QLatin1String(what));
    return std::move(decoded.decoded);
}

crypto::SecureBytes decodeSecret(const QString& text, const QString& what) {
    auto bytes = crypto::SecureBytes::fromBase64(text);
    if (!bytes) fail(QStringLiteral("Invalid base64 in ") + what);
    return *bytes;
}

}  // namespace velm::chat::encryption
