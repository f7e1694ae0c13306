#pragma once

#include "velm_chat/crypto/secure_bytes.h"

#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::platform {
class SecureStore;
}

namespace velm::chat {
class EncryptionBackend;
}

namespace velm::chat::encryption {

// The account's active published identity row; resolved is false when the read failed.
struct ActiveIdentityRow {
    std::optional<QString> keyId;
    std::optional<QString> publicKey;
    bool resolved = false;
};

// This device's identity scalar in the secure store, and its check against the key the
// account publishes.
class LocalIdentity {
public:
    LocalIdentity(std::shared_ptr<EncryptionBackend> backend, platform::SecureStore* store);

    // The stored scalar bytes as they are; none for no entry or the placeholder.
    QCoro::Task<std::optional<crypto::SecureBytes>> readStoredScalar(QString userId);
    // The usable scalar; fails when there is none.
    QCoro::Task<crypto::SecureBytes> privateKey(QString userId);
    QCoro::Task<std::optional<QString>> publicKeyBase64(QString userId);
    QCoro::Task<ActiveIdentityRow> fetchActiveRow(QString userId);
    // The active key id when this device holds the account's active key; none when the
    // published key cannot be read. Throws StateError when this device may not act.
    QCoro::Task<std::optional<QString>> actorKeyId(QString userId);

private:
    std::shared_ptr<EncryptionBackend> backend_;
    platform::SecureStore* store_;
};

}  // namespace velm::chat::encryption
