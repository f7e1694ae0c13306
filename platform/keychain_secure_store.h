#pragma once

#include "platform/secure_store.h"

namespace velm::platform {

// The desktop keychain (Secret Service over D-Bus) through QtKeychain, never falling back to
// a plaintext file. A keychain cannot list its entries: keys() throws, and production wraps
// this store in an IndexedSecureStore.
class KeychainSecureStore final : public SecureStore {
public:
    explicit KeychainSecureStore(QString service = QStringLiteral("velm chat"));
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;
    QCoro::Task<QStringList> keys() override;

private:
    QString service_;
};

}  // namespace velm::platform
