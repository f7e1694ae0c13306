#pragma once

#include "core/date_time.h"
#include "velm_chat/utils/plain_exception.h"

#include <QString>

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// Serialises changes of the stored session tokens across processes and thread contexts:
// an exclusive, non-blocking lock on an open handle of "token_refresh.lock" in the
// application-support folder, polled every 100 ms for at most 10 s while another handle
// holds it; any other failure of the lock fails at once. The lock belongs to the handle,
// so two overlapping callers in one thread exclude each other too.
class FileLockManager {
public:
    static constexpr const char* kLockFileName = "token_refresh.lock";
    static constexpr qint64 kTimeoutMs = 10000;
    static constexpr qint64 kRetryMs = 100;

    // Runs the action holding the lock and frees the lock afterwards, whatever the action
    // did. Throws PlainException("Failed to acquire lock for token refresh") without
    // running the action when the lock could not be taken.
    template <typename T>
    static QCoro::Task<T> withLock(std::function<QCoro::Task<T>()> action);

    static QCoro::Task<bool> acquireLock();
    static void releaseLock();
    // The lock file's path in the current application-support folder.
    static QString lockFilePath();

    // The call that tries the lock: the system's flock unless another is installed
    // (nullptr: the system's again), so that a failure other than another holder can be met.
    using LockCall = int (*)(int fd, int operation);
    static void installLockCall(LockCall call);

private:
    static qint64 startClock();
    [[noreturn]] static void lockFailed();
    static void finish(qint64 startMs);
    static void setLockTimestamp(const core::DateTime& time);
};

template <typename T>
QCoro::Task<T> FileLockManager::withLock(std::function<QCoro::Task<T>()> action) {
    const qint64 start = startClock();
    const bool acquired = co_await acquireLock();
    if (!acquired) lockFailed();
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await action();
            value = true;
        } else {
            value = co_await action();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    finish(start);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

}  // namespace velm::chat
