/*
 * Writes an encrypted text as JSON, leaving the authTag key out when no tag was carried.
 */
#include "velm_chat/models/encrypted_data.h"

namespace velm::chat {

core::OrderedJsonObject EncryptedData::toJson() const {
    core::OrderedJsonObject json{{QStringLiteral("encrypted"), encryptedContent}, {QStringLiteral("iv"), iv}};
    if (authTag) json.insert(QStringLiteral("authTag"), *authTag);
    return json;
}

}  // namespace velm::chat
