#pragma once

#include <QString>

#include <memory>
#include <vector>

namespace velm::core {
class Clock;
}

namespace velm::app {

// A watchdog of the calling thread's event loop (the UI thread): a watcher thread posts a
// heartbeat to the loop and notices when it is answered late. Every stall of at least the
// threshold is logged with its length and what the thread was running (its activity label,
// core/activity.h), and kept for the longest-stall figure of tests and benches.
class StallMonitor {
public:
    struct Options {
        qint64 thresholdMs = 100;
        // How long after an answered heartbeat the next one is posted.
        qint64 beatMs = 50;
        // How often the watcher looks.
        qint64 tickMs = 20;
    };
    struct Stall {
        qint64 ms = 0;
        QString activity;  // empty when nothing labelled was running
    };

    // Starts watching the calling thread; clock measures (its monotonic time) and paces
    // the watcher: the system clock, since a stall is wall time.
    explicit StallMonitor(core::Clock& clock, Options options);
    explicit StallMonitor(core::Clock& clock);
    ~StallMonitor();
    StallMonitor(const StallMonitor&) = delete;
    StallMonitor& operator=(const StallMonitor&) = delete;

    // The longest stall since the start or the last reset; 0 when none reached the threshold.
    qint64 longestStallMs() const;
    std::vector<Stall> stalls() const;
    void reset();

    // Whether this run watches its UI thread: VELM_STALL_MONITOR=1 or 0 decides; without it,
    // builds with the sanitizers (the test build) or the benches watch, others do not.
    static bool wanted();
    // The program's monitor: started once on the UI thread when wanted, stopped when the
    // application quits; null when not running.
    static void startIfWanted();
    static StallMonitor* running();

    struct State;

private:
    std::shared_ptr<State> state_;
    class Watcher;
    std::unique_ptr<Watcher> watcher_;
};

// Whether the build watches by default (made by the build: ON with the sanitizers or benches).
bool stallMonitorOnByDefault();

}  // namespace velm::app
