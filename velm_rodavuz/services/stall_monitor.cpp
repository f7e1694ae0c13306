/*
 * Measures how long the watched thread leaves a posted heartbeat unanswered. A watcher thread runs
 * look() at every tick: it posts a heartbeat when the last answer is old enough, and while one is
 * late it notes what the watched thread is running. The heartbeat runs answer() on the watched
 * thread, which works out the delay, records a stall from the threshold up and logs it. Both sides
 * meet in State, whose mutex guards the fields that change. The monitor must be constructed on the
 * thread to be watched, since State takes that thread's activity slot and poster there.
 */
#include "velm_rodavuz/services/stall_monitor.h"

#include "core/activity.h"
#include "core/clock.h"
#include "core/thread_poster.h"
#include "velm_rodavuz/utils/logger.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <mutex>
#include <optional>

namespace velm::app {

// Shared by the watched thread (which answers the heartbeats) and the watcher.
struct StallMonitor::State {
    State(core::Clock& c, Options o)
        : clock(c), options(o), activity(core::threadActivity()), poster(core::ThreadPoster::current()) {}

    core::Clock& clock;
    const Options options;
    const std::shared_ptr<core::ActivitySlot> activity;  // the watched thread's
    const core::ThreadPoster poster;

    std::mutex mutex;
    bool outstanding = false;  // a heartbeat is posted and not yet answered
    qint64 postedAt = 0;
    qint64 answeredAt = 0;
    std::optional<QString> seen;  // what ran when the late heartbeat passed the threshold
    std::vector<Stall> stalls;
    qint64 longest = 0;
};

namespace {

// On the watched thread, when its loop comes round to the heartbeat.
void answer(StallMonitor::State& s) {
    StallMonitor::Stall stall;
    {
        std::lock_guard lock(s.mutex);
        const qint64 now = s.clock.monotonicMs();
        // Counted from the posting: a beat posted at 1000 and answered at 1250 is a stall of 250
        // ms.
        stall.ms = now - s.postedAt;
        s.outstanding = false;
        s.answeredAt = now;
        // What ended meanwhile names the stall when the watcher did not see it running.
        const auto [ended, endedMs] = s.activity->takeLongestEnded();
        if (stall.ms < s.options.thresholdMs) return;
        // What the watcher saw during the stall comes first. An ended activity is named only if it
        // alone lasted as long as the threshold; otherwise the stall stays unnamed.
        if (s.seen && !s.seen->isEmpty()) stall.activity = *s.seen;
        else if (endedMs >= s.options.thresholdMs) stall.activity = ended;
        s.stalls.push_back(stall);
        s.longest = std::max(s.longest, stall.ms);
    }
    const QString running = stall.activity.isEmpty() ? QStringLiteral("nothing labelled") : stall.activity;
    Logger::warning(QStringLiteral("⏱️ STALL: the UI thread was held %1 ms (running: %2)").arg(stall.ms).arg(running),
                    QStringLiteral("stall"));
}

// On the watcher thread, every tick.
void look(const std::shared_ptr<StallMonitor::State>& state) {
    StallMonitor::State& s = *state;
    std::unique_lock lock(s.mutex);
    const qint64 now = s.clock.monotonicMs();
    if (s.outstanding) {
        // Read once per heartbeat, at the first tick past the threshold. No further beat is posted
        // while one is outstanding, so one long hold gives one stall.
        if (!s.seen && now - s.postedAt >= s.options.thresholdMs) s.seen = s.activity->read();
        return;
    }
    if (now - s.answeredAt < s.options.beatMs) return;
    s.outstanding = true;
    s.postedAt = now;
    s.seen.reset();
    // The fields are set before posting because the answer may run at once on the other thread,
    // and the lock is released because answer() takes the same mutex.
    lock.unlock();
    // A heartbeat still queued when the monitor is gone finds no state and does nothing.
    std::weak_ptr<StallMonitor::State> weak = state;
    s.poster.post([weak] {
        if (auto alive = weak.lock()) answer(*alive);
    });
}

}  // namespace

// The watcher's thread and its repeating look, made and stopped on that thread.
class StallMonitor::Watcher {
public:
    explicit Watcher(const std::shared_ptr<State>& state) {
        thread_.setObjectName(QStringLiteral("stall-watch"));
        // The direct connections run both handlers on the new thread itself; a queued one would
        // run where the QThread object lives, which is the watched thread.
        QObject::connect(
            &thread_, &QThread::started, &thread_,
            [this, state] { timer_ = state->clock.repeating(state->options.tickMs, [state] { look(state); }); },
            Qt::DirectConnection);
        QObject::connect(&thread_, &QThread::finished, &thread_, [this] { timer_.cancel(); }, Qt::DirectConnection);
        thread_.start();
    }
    ~Watcher() {
        thread_.quit();
        // Waits for the thread to end, so the timer is cancelled and no look() is running when the
        // members are destroyed.
        thread_.wait();
    }

private:
    QThread thread_;
    core::TimerHandle timer_;
};

StallMonitor::StallMonitor(core::Clock& clock, Options options)
    : state_(std::make_shared<State>(clock, options)), watcher_(std::make_unique<Watcher>(state_)) {
    std::lock_guard lock(state_->mutex);
    state_->answeredAt = clock.monotonicMs();
}

StallMonitor::StallMonitor(core::Clock& clock) : StallMonitor(clock, Options{}) {}

StallMonitor::~StallMonitor() { watcher_.reset(); }

qint64 StallMonitor::longestStallMs() const {
    std::lock_guard lock(state_->mutex);
    return state_->longest;
}

std::vector<StallMonitor::Stall> StallMonitor::stalls() const {
    std::lock_guard lock(state_->mutex);
    return state_->stalls;
}

void StallMonitor::reset() {
    std::lock_guard lock(state_->mutex);
    state_->stalls.clear();
    state_->longest = 0;
}

bool StallMonitor::wanted() {
    // Only exactly "1" or "0" decides; unset or any other value leaves it to the default.
    const QByteArray setting = qgetenv("VELM_STALL_MONITOR");
    if (setting == "1") return true;
    if (setting == "0") return false;
    return stallMonitorOnByDefault();
}

namespace {
std::unique_ptr<StallMonitor>& programMonitor() {
    static std::unique_ptr<StallMonitor> monitor;
    return monitor;
}
}  // namespace

void StallMonitor::startIfWanted() {
    auto& monitor = programMonitor();
    if (monitor || !wanted() || !QCoreApplication::instance()) return;
    // Static because the monitor keeps a reference to its clock.
    static core::SystemClock wallClock;
    monitor = std::make_unique<StallMonitor>(wallClock);
    // Ends the watcher thread while the application object still exists.
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] { programMonitor().reset(); });
    Logger::info(QStringLiteral("Stall monitor: watching the UI thread (stalls of 100 ms and more are logged)"),
                 QStringLiteral("stall"));
}

// Null before a start and again once the application is about to quit, so callers should not keep
// the pointer.
StallMonitor* StallMonitor::running() { return programMonitor().get(); }

}  // namespace velm::app
