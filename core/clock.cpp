#include "core/clock.h"

#include "core/activity.h"
#include "core/completer.h"

#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <chrono>

namespace velm::core {

TimerHandle& TimerHandle::operator=(TimerHandle&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

TimerHandle::~TimerHandle() { cancel(); }

void TimerHandle::cancel() {
    if (!state_) return;
    auto state = std::move(state_);
    if (state->active) {
        state->active = false;
        if (state->stop) state->stop();
    }
}

namespace {
std::atomic<Clock*> installed{nullptr};

SystemClock& systemClock() {
    static SystemClock c;
    return c;
}
}  // namespace

Clock& Clock::instance() {
    Clock* c = installed.load(std::memory_order_acquire);
    return c ? *c : systemClock();
}

void Clock::install(Clock* clock) { installed.store(clock, std::memory_order_release); }

qint64 SystemClock::nowMicros() const {
    // One source for every digit: mixing two clocks lets a reading step back within a millisecond.
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

qint64 SystemClock::monotonicMs() const {
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.elapsed();
}

namespace {
// A timer let go after its thread's event loop is gone (at the thread's end, where what the
// thread kept is dropped) is deleted at once: a deferred delete would never run there.
void release(QTimer* timer) {
    if (QAbstractEventDispatcher::instance(timer->thread())) {
        timer->deleteLater();
    } else {
        delete timer;
    }
}
}  // namespace

TimerHandle SystemClock::startTimer(qint64 ms, bool repeating, std::function<void()> callback) {
    auto state = std::make_shared<TimerHandle::State>();
    auto* timer = new QTimer();
    timer->setSingleShot(!repeating);
    timer->setTimerType(Qt::PreciseTimer);
    std::weak_ptr<TimerHandle::State> weak = state;
    QObject::connect(timer, &QTimer::timeout, timer,
                     [weak, repeating, timer, callback = asTimerCallback(std::move(callback))]() mutable {
        auto s = weak.lock();
        if (!s || !s->active) return;
        if (!repeating) {
            s->active = false;
            s->stop = nullptr;
            timer->deleteLater();
        }
        callback();
    });
    state->stop = [timer]() {
        timer->stop();
        release(timer);
    };
    timer->start(int(std::max<qint64>(0, ms)));
    return TimerHandle(state);
}

QCoro::Task<> sleep(qint64 ms) {
    auto done = std::make_shared<Completer<void>>();
    TimerHandle t = clock().singleShot(ms, underCurrentActivity([done]() { done->complete(); }));
    co_await done->wait();
}

}  // namespace velm::core
