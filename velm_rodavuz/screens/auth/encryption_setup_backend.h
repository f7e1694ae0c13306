#pragma once

#include "velm_chat/services/encryption/identity_reset_result.h"
#include "velm_chat/services/encryption/identity_state.h"

#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {
class EncryptionService;
}

namespace velm::app {

// What the encryption set-up of this device asks of the encryption service, the device
// registry and the push token; tests script it.
class EncryptionSetupBackend {
public:
    virtual ~EncryptionSetupBackend() = default;
    virtual QCoro::Task<chat::IdentityState> resolveIdentityState(QString userId) = 0;
    virtual QCoro::Task<chat::IdentityResetResult> resetAccountIdentity(QString userId) = 0;
    virtual QCoro::Task<std::optional<QString>> readDeviceKeyId(QString userId) = 0;
    virtual QCoro::Task<std::optional<bool>> isThisDeviceRevoked(QString deviceId, QString userId) = 0;
    virtual QCoro::Task<bool> revokeDevice(QString deviceId) = 0;
    // Forgets this device's push token on the backend; never fails.
    virtual QCoro::Task<> clearPushToken() = 0;
    // Empties every key of the secure store.
    virtual QCoro::Task<> clearKeys() = 0;
};

// The chat library's services: an encryption service of its own and the process-wide
// device registry. This desktop has no push token, so clearing it only logs.
std::shared_ptr<EncryptionSetupBackend> chatEncryptionSetupBackend(std::shared_ptr<chat::EncryptionService> service);

}  // namespace velm::app
