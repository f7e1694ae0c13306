#pragma once

#include "platform/secure_store.h"

#include <QStringList>

#include <mutex>

namespace velm::test {

// The in-memory secure store, counting what reaches it: every read, write, delete and
// listing, and the calls in order ("read secure_access_token", ...), so that a test can
// measure what one operation costs. Shared by threads like the store it wraps.
class CountingSecureStore final : public platform::SecureStore {
public:
    struct Counts {
        int reads = 0;
        int writes = 0;
        int removes = 0;
        int listings = 0;
        int total() const { return reads + writes + removes + listings; }
    };

    QCoro::Task<std::optional<QString>> read(QString key) override {
        note(QStringLiteral("read "), key, &Counts::reads);
        co_return co_await inner_.read(std::move(key));
    }
    QCoro::Task<> write(QString key, QString value) override {
        note(QStringLiteral("write "), key, &Counts::writes);
        co_await inner_.write(std::move(key), std::move(value));
    }
    QCoro::Task<> remove(QString key) override {
        note(QStringLiteral("remove "), key, &Counts::removes);
        co_await inner_.remove(std::move(key));
    }
    QCoro::Task<QStringList> keys() override {
        note(QStringLiteral("keys"), QString(), &Counts::listings);
        co_return co_await inner_.keys();
    }

    Counts counts() const {
        std::lock_guard lock(mutex_);
        return counts_;
    }
    QStringList calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Starts counting afresh; the entries stay.
    void resetCounts() {
        std::lock_guard lock(mutex_);
        counts_ = {};
        calls_.clear();
    }
    platform::InMemorySecureStore& inner() { return inner_; }

private:
    void note(const QString& what, const QString& key, int Counts::*counter) {
        std::lock_guard lock(mutex_);
        ++(counts_.*counter);
        calls_ << what + key;
    }

    platform::InMemorySecureStore inner_;
    mutable std::mutex mutex_;
    Counts counts_;
    QStringList calls_;
};

}  // namespace velm::test
