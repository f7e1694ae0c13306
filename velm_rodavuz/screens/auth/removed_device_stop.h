#pragma once

#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::app {

class EncryptionSetupBackend;

// Ends an account on this device after the device was removed from it: what a sign-out
// does (push token, session, set-up flag, the account's keys), without the registry revoke
// that the removal already made, and remembers the removal for the set-up screen.
QCoro::Task<> stopRemovedDevice(std::shared_ptr<EncryptionSetupBackend> device, std::function<QCoro::Task<>()> signOut,
                                std::function<void(QString)> clearSetupFlag, QString userId);

}  // namespace velm::app
