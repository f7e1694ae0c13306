/*
 * Takes a removed device out of the account step by step, in a fixed order: remember the removal,
 * drop the push token, list the keyed chats, sign out, clear the set-up flag, wipe the keys. A
 * failure in the token, sign-out, flag or key step is caught there, so the later steps still run.
 */
#include "velm_rodavuz/screens/auth/removed_device_stop.h"

#include "core/async.h"
#include "velm_rodavuz/screens/auth/encryption_setup_backend.h"
#include "velm_rodavuz/screens/auth/signed_out_device.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

// The parameters are taken by value, so the coroutine holds its own copies while it is suspended.
QCoro::Task<> stopRemovedDevice(std::shared_ptr<EncryptionSetupBackend> device, std::function<QCoro::Task<>()> signOut,
                                std::function<void(QString)> clearSetupFlag, QString userId) {
    Logger::warning(QStringLiteral("SIGNOUT: this device was removed from the account — signing out and wiping its key"));
    // Before the sign-out: the routing that the signed-out state wakes reads it.
    signed_out_device::rememberRemoved(userId);
    // A token that can't be cleared is ignored without a log entry; the sign-out must not depend
    // on it.
    try {
        co_await device->clearPushToken();
    } catch (...) {
    }
    // Read while the account's chats are still open: the sign-out closes them.
    const std::vector<chat::KeyedConversation> conversations = device->keyedConversations(userId);
    // A failed sign-out is only logged: the flag and the keys are cleared all the same.
    QString failure;
    try {
        co_await signOut();
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!failure.isEmpty()) Logger::error(QStringLiteral("SIGNOUT: sign-out of the removed device failed: ") + failure);
    try {
        clearSetupFlag(userId);
    } catch (...) {
        Logger::warning(QStringLiteral("SIGNOUT: could not clear the setup flag: ") + core::currentExceptionText());
    }
    QString keysError;
    try {
        // Uses the list taken before the sign-out, as the chats can't be listed from here any
        // more.
        co_await device->clearKeys(userId, conversations);
    } catch (...) {
        keysError = core::currentExceptionText();
    }
    if (!keysError.isEmpty()) {
        Logger::error(QStringLiteral("SIGNOUT: could not clear the encryption keys: ") + keysError);
    } else {
        Logger::info(QStringLiteral("SIGNOUT: this device no longer holds the account key"));
    }
}

}  // namespace velm::app
