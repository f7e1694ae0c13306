#pragma once

#include "core/completer.h"
#include "core/thread_poster.h"
#include "platform/secure_store.h"

#include <memory>

namespace velm::test {

// Resumes on a later turn of this thread's event loop.
inline QCoro::Task<> laterTurn() {
    auto turn = std::make_shared<core::Completer<void>>();
    core::ThreadPoster::current().post([turn]() { turn->complete(); });
    co_await turn->wait();
}

// A secure store that answers each call on a later turn of the event loop, as the desktop
// keychain does; the entries are an in-memory store's, shared by every thread.
class LaterTurnSecureStore final : public platform::SecureStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override {
        co_await laterTurn();
        co_return co_await entries.read(std::move(key));
    }
    QCoro::Task<> write(QString key, QString value) override {
        co_await laterTurn();
        co_await entries.write(std::move(key), std::move(value));
    }
    QCoro::Task<> remove(QString key) override {
        co_await laterTurn();
        co_await entries.remove(std::move(key));
    }
    QCoro::Task<QStringList> keys() override {
        co_await laterTurn();
        co_return co_await entries.keys();
    }

    platform::InMemorySecureStore entries;
};

}  // namespace velm::test
