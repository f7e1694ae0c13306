#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::core {

// A started timer. Dropping the handle or calling cancel() stops it; a one-shot timer
// that has fired is no longer active.
class TimerHandle {
public:
    struct State {
        bool active = true;
        std::function<void()> stop;
    };

    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    TimerHandle(const TimerHandle&) = delete;
    TimerHandle& operator=(const TimerHandle&) = delete;
    TimerHandle(TimerHandle&&) noexcept = default;
    TimerHandle& operator=(TimerHandle&& other) noexcept;
    ~TimerHandle();

    void cancel();
    bool isActive() const { return state_ && state_->active; }

private:
    std::shared_ptr<State> state_;
};

// The one source of time. Production uses the system clock and QTimer; tests install a
// FakeClock and advance it. Timers fire on the thread that started them.
class Clock {
public:
    virtual ~Clock() = default;

    // Microseconds since the Unix epoch, UTC.
    virtual qint64 nowMicros() const = 0;
    // Milliseconds of a clock that never goes back.
    virtual qint64 monotonicMs() const = 0;
    virtual TimerHandle startTimer(qint64 ms, bool repeating, std::function<void()> callback) = 0;

    qint64 nowMs() const { return nowMicros() / 1000; }
    TimerHandle singleShot(qint64 ms, std::function<void()> callback) {
        return startTimer(ms, false, std::move(callback));
    }
    TimerHandle repeating(qint64 ms, std::function<void()> callback) {
        return startTimer(ms, true, std::move(callback));
    }

    // The clock in force for the process; the system clock unless a test installed another.
    static Clock& instance();
    // Installs a clock (not owned); nullptr restores the system clock.
    static void install(Clock* clock);
};

class SystemClock final : public Clock {
public:
    qint64 nowMicros() const override;
    qint64 monotonicMs() const override;
    TimerHandle startTimer(qint64 ms, bool repeating, std::function<void()> callback) override;
};

inline Clock& clock() { return Clock::instance(); }

// Waits ms milliseconds of the installed clock.
QCoro::Task<> sleep(qint64 ms);

}  // namespace velm::core
