#pragma once

#include "velm_rodavuz/screens/auth/encryption_setup_backend.h"

#include "core/completer.h"

#include <QStringList>

#include <deque>
#include <functional>
#include <memory>

namespace velm::test {

// An encryption set-up backend whose answers a test queues; an empty queue answers unknown.
// A held answer waits until release().
class ScriptedSetupBackend final : public app::EncryptionSetupBackend {
public:
    std::deque<chat::IdentityState> states;
    std::optional<chat::IdentityResetResult> resetAnswer;
    std::optional<QString> deviceId = QStringLiteral("device-1");
    std::optional<bool> revoked = false;
    bool holdNext = false;
    bool throwClearKeys = false;
    bool revokeUnreachable = false;  // the revoke throws
    bool revokeAnswer = true;        // false: the registry's answer when it could not reach the server
    std::optional<QStringList> activeDevices;  // none: the registry cannot be read
    QStringList calls;

    QCoro::Task<chat::IdentityState> resolveIdentityState(QString userId) override {
        calls << "resolve " + userId;
        if (holdNext) {
            holdNext = false;
            auto gate = std::make_shared<core::Completer<void>>();
            held_ = gate;
            co_await gate->wait();
        }
        if (states.empty()) co_return chat::IdentityState::unknown;
        const chat::IdentityState next = states.front();
        states.pop_front();
        co_return next;
    }
    QCoro::Task<chat::IdentityResetResult> resetAccountIdentity(QString userId) override {
        calls << "reset " + userId;
        co_return resetAnswer.value_or(chat::IdentityResetResult::failed(chat::IdentityResetFailure::unknown));
    }
    QCoro::Task<std::optional<QString>> readDeviceKeyId(QString) override {
        std::optional<QString> copy = deviceId;  // co_return of a member would move it away
        co_return copy;
    }
    QCoro::Task<std::optional<bool>> isThisDeviceRevoked(QString id, QString) override {
        calls << "revoked? " + id;
        co_return revoked;
    }
    QCoro::Task<bool> revokeDevice(QString id) override {
        calls << "revoke " + id;
        if (revokeUnreachable) throw std::runtime_error("SocketFailure: Connection refused");
        co_return revokeAnswer;
    }
    QCoro::Task<QStringList> activeDeviceIds(QString userId) override {
        calls << "list devices " + userId;
        if (!activeDevices) throw std::runtime_error("SocketFailure: Connection refused");
        co_return QStringList(*activeDevices);
    }
    QCoro::Task<> clearPushToken() override {
        calls << "clear push token";
        co_return;
    }
    std::vector<chat::KeyedConversation> keyedConversations(QString userId) override {
        calls << "list conversations " + userId;
        return {};
    }
    QCoro::Task<> clearKeys(QString userId, std::vector<chat::KeyedConversation>) override {
        calls << "clear keys " + userId;
        if (throwClearKeys) throw std::runtime_error("store locked");
        co_return;
    }
    QCoro::Task<> keepSessionForOwedRevoke(QString userId) override {
        calls << "keep session " + userId;
        co_return;
    }
    // Lets a held resolution answer.
    void release() {
        if (auto gate = std::exchange(held_, nullptr)) gate->complete();
    }

private:
    std::shared_ptr<core::Completer<void>> held_;
};

}  // namespace velm::test
