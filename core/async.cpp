#include "core/async.h"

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

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
    if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
}

void AsyncMutex::Guard::release() {
    if (auto* m = std::exchange(m_, nullptr)) m->unlock();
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

qint64 jitteredBackoffMs(int attempt, qint64 baseMs, qint64 maxMs, double jitter, double random01) {
    double raw = double(baseMs) * std::pow(2.0, std::max(0, attempt));
    double capped = std::min(raw, double(maxMs));
    double share = (1.0 - jitter) + jitter * random01;
    return qint64(std::llround(capped * share));
}

qint64 jitteredBackoffMs(int attempt, qint64 baseMs, qint64 maxMs, double jitter) {
    return jitteredBackoffMs(attempt, baseMs, maxMs, jitter, QRandomGenerator::global()->generateDouble());
}

}  // namespace velm::core
