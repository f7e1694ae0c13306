/*
 * Reports failures of unawaited tasks, queues coroutines on two kinds of mutex and computes retry
 * delays. Both mutexes pass ownership straight to the oldest waiter and leave locked_ set, so a
 * newcomer cannot overtake the queue. A guard's release drives that step through unlock().
 */
#include "core/async.h"

#include "core/thread_poster.h"

#include <QRandomGenerator>

#include <cmath>
#include <mutex>

namespace velm::core {

namespace {
std::mutex reporterMutex;  // the reporter is set once at start-up and read from any thread
EscapeReporter reporter;
}  // namespace

void setEscapeReporter(EscapeReporter r) {
    std::lock_guard lock(reporterMutex);
    reporter = std::move(r);
}

void reportEscape(const QString& label, const QString& error) {
    EscapeReporter r;
    {
        // Copied out so the reporter runs unlocked; one that calls back into these functions would
        // otherwise deadlock on reporterMutex.
        std::lock_guard lock(reporterMutex);
        r = reporter;
    }
    if (r) {
        r(label, error);
    } else {
        qWarning("Unawaited task %s failed: %s", qPrintable(label), qPrintable(error));
    }
}

QString currentExceptionText() {
    try {
        // Rethrows the exception being handled to sort it by type; with none in flight, this calls
        // std::terminate.
        throw;
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (const QString& s) {
        return s;
    } catch (...) {
        return QStringLiteral("unknown exception");
    }
}

QString exceptionText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (...) {
        return currentExceptionText();
    }
}

QCoro::Task<AsyncMutex::Guard> AsyncMutex::lock() {
    if (!locked_) {
        locked_ = true;
        co_return Guard(this);
    }
    auto turn = std::make_shared<Completer<void>>();
    queue_.push_back(turn);
    co_await turn->wait();
    // Ownership was handed over by unlock(); locked_ stayed true.
    co_return Guard(this);
}

void AsyncMutex::unlock() {
    if (queue_.empty()) {
        locked_ = false;
        return;
    }
    auto next = queue_.front();
    queue_.erase(queue_.begin());
    next->complete();
}

struct ProcessAsyncMutex::Waiter {
    Completer<void> turn;  // completed on the waiter's own thread
    // Captured as lock() builds the waiter, hence on the locking thread.
    ThreadPoster thread = ThreadPoster::current();
};

QCoro::Task<ProcessAsyncMutex::Guard> ProcessAsyncMutex::lock() {
    auto waiter = std::make_shared<Waiter>();
    {
        // Testing locked_ and queueing under one hold keeps an unlock() on another thread from
        // finding the queue empty just before this waiter joins it.
        std::lock_guard hold(mutex_);
        if (!locked_) {
            locked_ = true;
            co_return Guard(this);
        }
        queue_.push_back(waiter);
    }
    co_await waiter->turn.wait();
    // Ownership was handed over by unlock(); locked_ stayed true.
    co_return Guard(this);
}

void ProcessAsyncMutex::unlock() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard hold(mutex_);
        if (queue_.empty()) {
            locked_ = false;
            return;
        }
        next = std::move(queue_.front());
        queue_.pop_front();
    }
    next->thread.post([next]() { next->turn.complete(); });
}

qint64 jitteredBackoffMs(int attempt, qint64 baseMs, qint64 maxMs, double jitter, double random01) {
    // With base 100, max 500, jitter 0.5, attempt 3 and random01 0.5, 800 is capped to 500, the
    // share is 0.75 and the delay 375 ms. A negative attempt counts as 0.
    double raw = double(baseMs) * std::pow(2.0, std::max(0, attempt));
    double capped = std::min(raw, double(maxMs));
    double share = (1.0 - jitter) + jitter * random01;
    return qint64(std::llround(capped * share));
}

qint64 jitteredBackoffMs(int attempt, qint64 baseMs, qint64 maxMs, double jitter) {
    return jitteredBackoffMs(attempt, baseMs, maxMs, jitter, QRandomGenerator::global()->generateDouble());
}

}  // namespace velm::core
