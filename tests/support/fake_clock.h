#pragma once

#include "core/clock.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

namespace velm::test {

// A clock that moves only when the test advances it. Timers fire in due order, on the
// thread that calls advance(); posted Qt events are delivered after each firing so that
// queued work and resumed coroutines run as they would under a real event loop.
class FakeClock final : public core::Clock {
public:
    // Starts at 2025-03-01T10:00:00Z unless given another instant (microseconds, UTC).
    explicit FakeClock(qint64 startMicros = 1740823200000000LL);

    qint64 nowMicros() const override { return foreign() ? system_.nowMicros() : nowMicros_; }
    qint64 monotonicMs() const override { return foreign() ? system_.monotonicMs() : monoMs_; }
    core::TimerHandle startTimer(qint64 ms, bool repeating, std::function<void()> callback) override;
    // From now on only the calling thread follows the fake time: every other thread (a
    // device on a thread of its own) keeps the system's time and timers. Call it before
    // those threads start.
    void confineToThisThread() { owner_ = std::this_thread::get_id(); }

    // Moves both clocks forward, firing every timer that falls due on the way.
    void advance(qint64 ms);
    // Fires timers due now (zero-delay timers) without moving time.
    void flush() { advance(0); }
    // Sets the wall clock alone (a clock set back or forward); timers do not fire.
    void setNowMicros(qint64 micros) { nowMicros_ = micros; }
    int pendingTimers() const;

private:
    bool foreign() const { return owner_ && std::this_thread::get_id() != *owner_; }

    struct Entry {
        qint64 dueMs;
        qint64 intervalMs;
        bool repeating;
        std::function<void()> callback;
        std::weak_ptr<core::TimerHandle::State> state;
    };

    core::SystemClock system_;
    std::optional<std::thread::id> owner_;
    qint64 nowMicros_;
    qint64 monoMs_ = 1000000;
    qint64 seq_ = 0;
    std::multimap<std::pair<qint64, qint64>, Entry> timers_;  // (due, seq) -> timer
};

// Installs a FakeClock for the lifetime of the fixture.
class FakeClockScope {
public:
    FakeClockScope() { core::Clock::install(&clock); }
    ~FakeClockScope() { core::Clock::install(nullptr); }
    FakeClock clock;
};

// Delivers posted events until nothing is left (bounded).
void drainEvents(int rounds = 20);

}  // namespace velm::test
