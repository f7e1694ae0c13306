#pragma once

#include "core/ordered_json.h"

#include <QString>

#include <optional>

namespace velm::chat {

// One encrypted text: base64 of the AES-GCM ciphertext with its tag appended, and base64
// of the 12-byte nonce. authTag only carries what an incoming row held; it is never set
// when encrypting and never used for decryption.
struct EncryptedData {
    QString encryptedContent;
    QString iv;
    std::optional<QString> authTag;

    // {"encrypted", "iv", "authTag" only when set}, in this order.
    core::OrderedJsonObject toJson() const;

    bool operator==(const EncryptedData&) const = default;
};

}  // namespace velm::chat
