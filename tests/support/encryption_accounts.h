#pragma once

#include "platform/secure_store.h"
#include "tests/support/qt_printers.h"
#include "tests/support/task_runner.h"
#include "tests/support/fake_encryption_backend.h"
#include "velm_chat/crypto/secure_bytes.h"
#include "velm_chat/services/encryption/encryption_service.h"

#include <memory>

namespace velm::test {

// One account on one device: its identity scalar in the device's own secure store and its
// public key published on the shared fake backend.
struct TestAccount {
    QString id;
    chat::crypto::SecureBytes scalar;
    QString publicKey;
    QString keyId;
    platform::InMemorySecureStore store;
    std::shared_ptr<FakeEncryptionBackend> backend;
    std::unique_ptr<chat::EncryptionService> service;

    // A new service instance over the same store (another screen, a restart).
    std::unique_ptr<chat::EncryptionService> freshService() {
        return std::make_unique<chat::EncryptionService>(backend, &store);
    }
};

// Mints a scalar for the account, stores it and, when a version is given, publishes it.
std::unique_ptr<TestAccount> makeAccount(const std::shared_ptr<FakeEncryptionBackend>& backend, const QString& id,
                                         std::optional<qint64> version = 1, bool publish = true);

// The same account on a new device with a new key published at the given version.
std::unique_ptr<TestAccount> republish(const TestAccount& account, qint64 version);

// The text of what the task throws, or "no error".
template <typename T>
QString errorOf(QCoro::Task<T> task) {
    try {
        runTask(std::move(task));
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("no error");
}

}  // namespace velm::test
