#pragma once

#include <QString>
#include <QStringList>

#include <map>
#include <mutex>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::platform {

// The secure key-value store (keychain). Reads answer none for a missing entry; a failing
// store throws SecureStoreError. Keychains cannot list their entries, so every store
// keeps an index of the names it wrote: keys() lists them.
class SecureStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SecureStore {
public:
    virtual ~SecureStore() = default;
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    virtual QCoro::Task<> remove(QString key) = 0;
    virtual QCoro::Task<QStringList> keys() = 0;

    // The store in force; tests install an InMemorySecureStore.
    static SecureStore& instance();
    static void install(SecureStore* store);
};

// Shared by every thread of the process, like the real keychain.
class InMemorySecureStore final : public SecureStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;
    QCoro::Task<QStringList> keys() override;

    // Test hooks: make the next operations fail.
    void setFailing(bool failing);

private:
    void check() const;
    mutable std::mutex mutex_;
    std::map<QString, QString> entries_;
    bool failing_ = false;
};

}  // namespace velm::platform
