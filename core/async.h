#pragma once

#include "core/clock.h"
#include "core/completer.h"

#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

// The GCC 12 workaround. GCC 12 miscompiles some coroutine forms in an optimized build:
// a temporary that lives inside a co_await expression (a braced temporary, a temporary
// lambda or std::function argument, an initializer list) is destroyed twice or leaked, and
// a co_await inside an if condition or a ?: expression does the same to its operands. So
// every awaited call gets its arguments as named locals, its result goes to a named local
// first, and a coroutine lambda is named and outlives its task. scripts/check-coroutines
// finds the forms; code that is shaped for this says "the GCC 12 workaround".
namespace velm::core {

// Where start() reports what escapes a task nobody awaits; the chat library points it at
// its logger. Called with the task's label and the failure text.
using EscapeReporter = std::function<void(const QString& label, const QString& error)>;
void setEscapeReporter(EscapeReporter reporter);
void reportEscape(const QString& label, const QString& error);

// The text of the exception in flight (inside a catch block).
QString currentExceptionText();
// The text of a caught exception, outside its catch block (coroutines cannot await there).
QString exceptionText(std::exception_ptr error);

namespace detail {
template <typename T>
QCoro::Task<> runDetached(QCoro::Task<T> task, QString label) {
    try {
        co_await std::move(task);
    } catch (...) {
        reportEscape(label, currentExceptionText());
    }
}
}  // namespace detail

// Starts a task that nobody awaits; whatever it throws is reported, never lost silently.
template <typename T>
void start(QCoro::Task<T> task, const QString& label) {
    detail::runDetached(std::move(task), label);
}

// Thrown by withTimeout when the time ran out.
class TimeoutError : public std::runtime_error {
public:
    explicit TimeoutError(qint64 ms)
        : std::runtime_error("TimeoutException after " + std::to_string(ms) + " ms"), ms_(ms) {}
    qint64 ms() const { return ms_; }

private:
    qint64 ms_;
};

namespace detail {
template <typename T>
QCoro::Task<> feed(QCoro::Task<T> task, std::shared_ptr<Completer<T>> done) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            done->complete();
        } else {
            done->complete(co_await std::move(task));
        }
    } catch (...) {
        done->fail(std::current_exception());
    }
}
}  // namespace detail

// Awaits the task for at most ms of the installed clock. When the time runs out it throws
// TimeoutError; the task is abandoned, not cancelled, and its late result is dropped.
template <typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, qint64 ms) {
    auto done = std::make_shared<Completer<T>>();
    detail::feed(std::move(task), done);
    if (!done->isCompleted()) {
        TimerHandle timer = clock().singleShot(ms, [done, ms]() {
            done->fail(std::make_exception_ptr(TimeoutError(ms)));
        });
        co_return co_await done->wait();
    }
    co_return co_await done->wait();
}

// Holds an asynchronous mutex until released or destroyed.
template <typename Mutex>
class AsyncGuard {
public:
    AsyncGuard() = default;
    explicit AsyncGuard(Mutex* m) : m_(m) {}
    AsyncGuard(AsyncGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    AsyncGuard& operator=(AsyncGuard&& o) noexcept {
        if (this != &o) {
            release();
            m_ = std::exchange(o.m_, nullptr);
        }
        return *this;
    }
    AsyncGuard(const AsyncGuard&) = delete;
    AsyncGuard& operator=(const AsyncGuard&) = delete;
    ~AsyncGuard() { release(); }
    void release() {
        if (auto* m = std::exchange(m_, nullptr)) m->unlock();
    }

private:
    Mutex* m_ = nullptr;
};

// A first-come, first-served asynchronous mutex for one thread.
class AsyncMutex {
public:
    using Guard = AsyncGuard<AsyncMutex>;

    // Resolves once the caller holds the mutex; the guard releases it.
    QCoro::Task<Guard> lock();
    bool isLocked() const { return locked_; }
    int waiting() const { return int(queue_.size()); }

private:
    friend Guard;
    void unlock();
    bool locked_ = false;
    std::vector<std::shared_ptr<Completer<void>>> queue_;
};

// A first-come, first-served asynchronous mutex shared by every thread of the process. A
// waiter resumes on its own thread's event loop, so each thread awaits it like AsyncMutex;
// nothing blocks a thread. A thread must not end while one of its tasks waits for it.
class ProcessAsyncMutex {
public:
    using Guard = AsyncGuard<ProcessAsyncMutex>;

    QCoro::Task<Guard> lock();

private:
    friend Guard;
    struct Waiter;
    void unlock();
    std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

// Runs one operation at a time per instance: callers that arrive while it runs share its
// result (or its failure).
template <typename T>
class SingleFlight {
public:
    QCoro::Task<T> run(std::function<QCoro::Task<T>()> op) {
        // Keep the local: an operation that finishes at once has already cleared inFlight_.
        std::shared_ptr<Completer<T>> done = inFlight_;
        if (!done) {
            done = std::make_shared<Completer<T>>();
            inFlight_ = done;
            launch(std::move(op), done);
        }
        co_return co_await done->wait();
    }
    bool running() const { return bool(inFlight_); }

private:
    QCoro::Task<> launch(std::function<QCoro::Task<T>()> op, std::shared_ptr<Completer<T>> done) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await op();
                inFlight_.reset();
                done->complete();
            } else {
                T v = co_await op();
                inFlight_.reset();
                done->complete(std::move(v));
            }
        } catch (...) {
            inFlight_.reset();
            done->fail(std::current_exception());
        }
    }
    std::shared_ptr<Completer<T>> inFlight_;
};

// Exponential back-off with full jitter: base * 2^attempt capped at maxMs, then a random
// share of it between (1 - jitter) and 1. attempt counts from 0.
qint64 jitteredBackoffMs(int attempt, qint64 baseMs, qint64 maxMs, double jitter = 0.5);
// Deterministic form for tests: random01 in [0, 1).
qint64 jitteredBackoffMs(int attempt, qint64 baseMs, qint64 maxMs, double jitter, double random01);

}  // namespace velm::core
