#pragma once

#include "platform/secure_store.h"

#include <memory>

namespace velm::platform {

// Gives a store that cannot list its entries (a keychain) a list of the names written: the
// index is kept as one more entry of the same store, holding a JSON array of names.
class IndexedSecureStore final : public SecureStore {
public:
    static constexpr const char* kIndexKey = "velm_secure_store_index";

    explicit IndexedSecureStore(std::unique_ptr<SecureStore> inner);
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;
    QCoro::Task<QStringList> keys() override;

private:
    QCoro::Task<QStringList> readIndex();
    QCoro::Task<> updateIndex(QString key, bool present);
    std::unique_ptr<SecureStore> inner_;
};

}  // namespace velm::platform
