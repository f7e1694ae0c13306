#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <qcoro/qcorotask.h>

namespace velm::test {

// Delivers events until pred holds, waiting on real I/O (a local server) for at most
// maxMs. It never moves a fake clock: timer-driven behaviour is advanced by the test.
bool waitUntil(const std::function<bool()>& pred, int maxMs = 10000);

// Delivers the events there are, or sleeps until one comes, for at most maxMs. Qt's
// processEvents with a time bound drops WaitForMoreEvents and spins, which takes the core
// from the server and the other suites a test waits on.
void waitForEvents(int maxMs);

// A task started now and watched from outside: done(), then value() (rethrows its failure).
template <typename T>
class PendingTask {
public:
    explicit PendingTask(QCoro::Task<T> task) : state_(std::make_shared<State>()) { run(std::move(task), state_); }
    bool done() const { return state_->done; }
    bool wait(int maxMs = 10000) const {
        auto s = state_;
        return waitUntil([s]() { return s->done; }, maxMs);
    }
    T value() const {
        if (!state_->done) throw std::runtime_error("PendingTask: not finished");
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<T>) return *state_->value;
    }

private:
    struct State {
        bool done = false;
        std::exception_ptr error;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    };
    static QCoro::Task<> run(QCoro::Task<T> task, std::shared_ptr<State> s) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                s->value = true;
            } else {
                s->value = co_await std::move(task);
            }
        } catch (...) {
            s->error = std::current_exception();
        }
        s->done = true;
    }
    std::shared_ptr<State> state_;
};

}  // namespace velm::test
