#pragma once

#include "velm_chat/services/encryption/identity_reset_result.h"
#include "velm_chat/services/encryption/identity_state.h"
#include "velm_chat/services/encryption/key_store_entries.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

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
    // True once the registry marked the device revoked; false when it refused or could not
    // be reached.
    virtual QCoro::Task<bool> revokeDevice(QString deviceId) = 0;
    // The ids of the account's devices the registry lists as not revoked; throws when it
    // cannot be read.
    virtual QCoro::Task<QStringList> activeDeviceIds(QString userId) = 0;
    // Forgets this device's push token on the backend; never fails.
    virtual QCoro::Task<> clearPushToken() = 0;
    // The conversations whose keys userId may hold, read while its chats are open here.
    virtual std::vector<chat::KeyedConversation> keyedConversations(QString userId) = 0;
    // Removes userId's key material; other accounts' keys stay.
    virtual QCoro::Task<> clearKeys(QString userId, std::vector<chat::KeyedConversation> conversations) = 0;
    // Keeps the signed-in session of userId for a device revoke the server did not hear, made
    // at the next start; never fails.
    virtual QCoro::Task<> keepSessionForOwedRevoke(QString userId) = 0;
};

// The chat library's services: an encryption service of its own and the process-wide
// device registry. This desktop has no push token, so clearing it only logs.
std::shared_ptr<EncryptionSetupBackend> chatEncryptionSetupBackend(std::shared_ptr<chat::EncryptionService> service);

}  // namespace velm::app
