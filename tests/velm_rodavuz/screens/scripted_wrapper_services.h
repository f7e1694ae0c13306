#pragma once

#include "tests/velm_rodavuz/screens/scripted_setup_backend.h"
#include "velm_rodavuz/shell/auth_wrapper.h"

#include <memory>
#include <optional>

namespace velm::test {

// The routing's services for a test: no school, no sync, a profile that always exists,
// and a local key (or none) that a test chooses.
class ScriptedWrapperServices final : public app::AuthWrapperServices {
public:
    std::optional<QString> localKey;  // none: this device holds no account key
    chat::KeyValidationState validation = chat::KeyValidationState::invalid;
    std::shared_ptr<ScriptedSetupBackend> device = std::make_shared<ScriptedSetupBackend>();
    chat::IdentityStateNotifier notifier;
    int heartbeatArms = 0;

    void switchEncryptionContext(const QString&) override {}
    QCoro::Task<std::optional<QString>> localAccountPublicKey(QString) override {
        std::optional<QString> copy = localKey;
        co_return copy;
    }
    QCoro::Task<chat::KeyValidationState> validateKeys(QString) override { co_return validation; }
    void blockSync(const QString&) override {}
    void unblockSync(const QString&) override {}
    void armDeviceHeartbeat() override { ++heartbeatArms; }
    QCoro::Task<> ensureProfile(login::User) override { co_return; }
    QCoro::Task<bool> createUserProfile(QString, QString, QString) override { co_return true; }
    QCoro::Task<> initializeDatabase(QString, QString, QString, QString) override { co_return; }
    QCoro::Task<bool> isParent() override { co_return false; }
    void startSchoolSync() override {}
    void stopSchoolSync() override {}
    QCoro::Task<> clearSchoolData() override { co_return; }
    std::shared_ptr<app::EncryptionSetupBackend> encryptionSetupBackend() override { return device; }
    chat::IdentityStateNotifier& identityNotifier() override { return notifier; }
};

}  // namespace velm::test
