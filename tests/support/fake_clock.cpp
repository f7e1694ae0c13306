#include "tests/support/fake_clock.h"

#include "core/activity.h"

#include <QCoreApplication>

namespace velm::test {

FakeClock::FakeClock(qint64 startMicros) : nowMicros_(startMicros) {}

core::TimerHandle FakeClock::startTimer(qint64 ms, bool repeating, std::function<void()> callback) {
    if (foreign()) return system_.startTimer(ms, repeating, std::move(callback));
    auto state = std::make_shared<core::TimerHandle::State>();
    qint64 interval = std::max<qint64>(0, ms);
    timers_.emplace(std::make_pair(monoMs_ + interval, seq_++),
                    Entry{monoMs_ + interval, interval, repeating, core::asTimerCallback(std::move(callback)), state});
    return core::TimerHandle(state);
}

int FakeClock::pendingTimers() const {
    int n = 0;
    for (const auto& [key, e] : timers_) {
        auto s = e.state.lock();
        if (s && s->active) ++n;
    }
    return n;
}

void drainEvents(int rounds) {
    if (!QCoreApplication::instance()) return;
    for (int i = 0; i < rounds; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

void FakeClock::advance(qint64 ms) {
    const qint64 target = monoMs_ + std::max<qint64>(0, ms);
    drainEvents(1);
    while (!timers_.empty()) {
        auto it = timers_.begin();
        if (it->first.first > target) break;
        Entry e = std::move(it->second);
        timers_.erase(it);
        auto state = e.state.lock();
        if (!state || !state->active) continue;
        nowMicros_ += (e.dueMs - monoMs_) * 1000;
        monoMs_ = e.dueMs;
        if (e.repeating) {
            qint64 next = e.dueMs + std::max<qint64>(1, e.intervalMs);
            timers_.emplace(std::make_pair(next, seq_++), Entry{next, e.intervalMs, true, e.callback, e.state});
        } else {
            state->active = false;
        }
        e.callback();
        drainEvents(2);
    }
    nowMicros_ += (target - monoMs_) * 1000;
    monoMs_ = target;
    drainEvents(2);
}

}  // namespace velm::test
