#include "platform/secure_store.h"

#include <atomic>

namespace velm::platform {

namespace {
std::atomic<SecureStore*> installed{nullptr};
}

SecureStore& SecureStore::instance() {
    // Until the production keychain is wired in, an unconfigured process keeps secrets in memory.
    static InMemorySecureStore fallback;
    SecureStore* s = installed.load(std::memory_order_acquire);
    return s ? *s : fallback;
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
    // A copy: QCoro's return_value moves from an lvalue it is given, which would empty the entry.
    QString value = it->second;
    co_return value;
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
