#include "platform/secure_store.h"

#include "platform/app_folders.h"
#include "platform/file_secure_store.h"
#include "platform/indexed_secure_store.h"
#include "platform/keychain_secure_store.h"

#include <atomic>

namespace velm::platform {

namespace {
std::atomic<SecureStore*> installed{nullptr};

// The keychain, unless VELM_SECURE_STORE=file asks for the owner-only file; never a silent
// fallback from one to the other.
SecureStore* productionStore() {
    if (qEnvironmentVariable("VELM_SECURE_STORE") == QLatin1String("file")) {
        return new FileSecureStore(AppFolders::instance().applicationSupport() + QStringLiteral("/secure_store.json"));
    }
    return new IndexedSecureStore(std::make_unique<KeychainSecureStore>());
}
}  // namespace

SecureStore& SecureStore::instance() {
    SecureStore* s = installed.load(std::memory_order_acquire);
    if (s) return *s;
    static SecureStore* production = productionStore();  // lives as long as the process
    return *production;
}

void SecureStore::install(SecureStore* store) { installed.store(store, std::memory_order_release); }

void InMemorySecureStore::setFailing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
}

void InMemorySecureStore::check() const {
    if (failing_) throw SecureStoreError("secure store unavailable");
}

QCoro::Task<std::optional<QString>> InMemorySecureStore::read(QString key) {
    std::lock_guard lock(mutex_);
    check();
    auto it = entries_.find(key);
    if (it == entries_.end()) co_return std::nullopt;
    // A copy: QCoro's co_return of an lvalue of another type moves from it.
    co_return std::optional<QString>(it->second);
}

QCoro::Task<> InMemorySecureStore::write(QString key, QString value) {
    std::lock_guard lock(mutex_);
    check();
    entries_[key] = value;
    co_return;
}

QCoro::Task<> InMemorySecureStore::remove(QString key) {
    std::lock_guard lock(mutex_);
    check();
    entries_.erase(key);
    co_return;
}

QCoro::Task<QStringList> InMemorySecureStore::keys() {
    std::lock_guard lock(mutex_);
    check();
    QStringList out;
    for (const auto& [k, v] : entries_) out << k;
    co_return out;
}

}  // namespace velm::platform
