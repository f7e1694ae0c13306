/*
 * Takes and frees an exclusive flock on one file so that token changes do not overlap. withLock
 * reads the clock, awaits acquireLock, runs its action and calls finish, which releases; if the
 * lock is refused, lockFailed throws before the action starts. The descriptor of the held lock
 * lives in the thread context, so acquire and release must run in the same one.
 */
#include "velm_chat/services/session/file_lock_manager.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/thread_context.h"
#include "platform/app_folders.h"
#include "velm_chat/utils/auth_logger.h"
#include "velm_chat/utils/logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace velm::chat {

namespace {
// The handle through which this thread context holds the lock; -1 when it holds none.
struct HeldLock {
    int fd = -1;
};

HeldLock& held() { return core::ThreadContext::local<HeldLock>(); }

QString osError(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// Shared by the whole process, unlike the held handle, hence atomic.
std::atomic<FileLockManager::LockCall> installedLockCall{nullptr};

// Never blocks the thread. An installed call must behave like flock, giving 0 on success and
// otherwise setting errno, because acquireLock reads errno to tell a busy lock from a real
// failure.
int tryLock(int fd) {
    const FileLockManager::LockCall call = installedLockCall.load(std::memory_order_acquire);
    return call ? call(fd, LOCK_EX | LOCK_NB) : ::flock(fd, LOCK_EX | LOCK_NB);
}

constexpr qint64 kReportHeldOverMs = 500;
constexpr qint64 kReportWaitOverMs = 100;
}  // namespace

QString FileLockManager::lockFilePath() {
    return platform::AppFolders::instance().applicationSupport() + QLatin1Char('/') + QLatin1String(kLockFileName);
}

void FileLockManager::installLockCall(LockCall call) { installedLockCall.store(call, std::memory_order_release); }

qint64 FileLockManager::startClock() { return core::clock().monotonicMs(); }

void FileLockManager::lockFailed() {
    // Nothing has to be released on this path: acquireLock closed the handles it could not lock.
    AuthLogger::trail(AuthLogger::log(QStringLiteral("LOCK: withLock FAILED for unknown")));
    throw PlainException(QStringLiteral("Failed to acquire lock for token refresh"));
}

// startMs is read before the wait for the lock, so the span covers waiting and action together:
// 400 ms of waiting and 200 ms of work make 600, which is over 500 and gets logged.
void FileLockManager::finish(qint64 startMs) {
    releaseLock();
    const qint64 ms = core::clock().monotonicMs() - startMs;
    if (ms > kReportHeldOverMs) {
        AuthLogger::trail(AuthLogger::log(QStringLiteral("LOCK: withLock completed for unknown (held %1ms)").arg(ms)));
    }
}

// Answers false both on time-out and on error; the reason is only in the logs. After true, the
// caller owes one releaseLock() in this thread context.
QCoro::Task<bool> FileLockManager::acquireLock() {
    Logger::info(QStringLiteral("LOCK: Attempting to acquire file lock..."));
    int retries = 0;
    std::optional<QString> error;  // a failure other than a refused lock
    try {
        const QString path = lockFilePath();
        if (!QDir().mkpath(QFileInfo(path).absolutePath())) throw std::runtime_error("cannot create the lock folder");
        const QByteArray native = QFile::encodeName(path);
        const qint64 start = core::clock().monotonicMs();
        // Measured on the monotonic clock, so a change of the system time neither stretches nor
        // cuts the wait. With 100 ms between tries, 10000 ms allow about 100 of them.
        while (core::clock().monotonicMs() - start < kTimeoutMs) {
            // Opening for writing empties the file; it is created here when missing. The
            // handle is not inherited by child processes, which would keep the lock alive.
            const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) {
                const int err = errno;
                throw std::runtime_error(("Cannot open file, path = '" + path + "' (OS Error: " + osError(err) +
                                          ", errno = " + QString::number(err) + ")")
                                             .toStdString());
            }
            if (tryLock(fd) == 0) {
                // Stored only on success: a second caller waiting in the same context must not
                // overwrite the handle of the one that holds the lock.
                held().fd = fd;
                setLockTimestamp(core::DateTime::now());
                const qint64 waited = core::clock().monotonicMs() - start;
                Logger::info(QStringLiteral("LOCK: Acquired exclusive file lock (waited %1ms, retries: %2)").arg(waited).arg(retries));
                if (retries > 0 || waited > kReportWaitOverMs) {
                    AuthLogger::trail(AuthLogger::log(QStringLiteral("LOCK: Acquired after %1ms (%2 retries)").arg(waited).arg(retries)));
                }
                co_return true;
            }
            // Saved at once, since the close below may change errno.
            const int err = errno;
            // Only this attempt's handle is closed.
            ::close(fd);
            // Another handle holds it: wait. Anything else (no lock resources, a file system
            // without locks) will not pass by waiting.
            if (err != EWOULDBLOCK) {
                throw std::runtime_error(("Cannot lock file, path = '" + path + "' (OS Error: " + osError(err) +
                                          ", errno = " + QString::number(err) + ")")
                                             .toStdString());
            }
            // Suspends only this coroutine, so a holder on the same thread can go on and free the
            // lock.
            co_await core::sleep(kRetryMs);
            ++retries;
        }
    } catch (...) {
        // The text has to be read while the exception is being handled; below, it turns into a
        // logged false instead of a throw.
        error = core::currentExceptionText();
    }
    if (error) {
        Logger::error(QStringLiteral("LOCK: Error acquiring lock: ") + *error);
        AuthLogger::trail(AuthLogger::log(QStringLiteral("LOCK: ERROR acquiring: ") + *error));
        co_return false;
    }
    Logger::error(QStringLiteral("LOCK: Failed to acquire lock after 10s"));
    AuthLogger::trail(AuthLogger::log(QStringLiteral("LOCK: FAILED to acquire after %1s (%2 retries)").arg(kTimeoutMs / 1000).arg(retries)));
    co_return false;
}

void FileLockManager::releaseLock() {
    HeldLock& h = held();
    if (h.fd < 0) return;
    // Taken out of the slot before it is closed, so a second release finds -1 and returns instead
    // of closing a descriptor number that may by then belong to something else.
    const int fd = std::exchange(h.fd, -1);
    // Closing frees the lock even when the explicit unlock fails, so the handle is gone either way.
    const bool unlocked = ::flock(fd, LOCK_UN) == 0;
    // Read before the close can change it; it only means something when the unlock failed.
    const int err = errno;
    ::close(fd);
    if (!unlocked) {
        Logger::error(QStringLiteral("LOCK: Error releasing lock: ") + osError(err));
        return;
    }
    Logger::info(QStringLiteral("LOCK: Released file lock"));
}

// Writes when the lock was taken into the locked file. Nothing in this class reads it back, and a
// failure is only logged, because the lock holds without it.
void FileLockManager::setLockTimestamp(const core::DateTime& time) {
    const int fd = held().fd;
    if (fd < 0) return;
    const QByteArray text = time.toIso8601String().toUtf8();
    // Rewind, empty, write, in that order, stopping at the first failure; a write of fewer bytes
    // than the text has counts as failed too.
    if (::lseek(fd, 0, SEEK_SET) < 0 || ::ftruncate(fd, 0) != 0 ||
        ::write(fd, text.constData(), size_t(text.size())) != ssize_t(text.size())) {
        Logger::error(QStringLiteral("LOCK: Error writing timestamp: ") + osError(errno));
    }
}

}  // namespace velm::chat
