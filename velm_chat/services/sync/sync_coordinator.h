#pragma once

#include <QtGlobal>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// Lets one sync pass run at a time on this thread context: a request during a pass waits
// for its result, a pass is given up after 55 s, and one left open for 120 s is taken as
// stale. While a pass runs, "sync_in_progress" and "sync_started_at" tell the background
// push handler to defer.
class SyncCoordinator {
public:
    static constexpr qint64 kPassTimeoutMs = 55000;
    static constexpr qint64 kStaleAfterMs = 120000;

    using Operation = std::function<QCoro::Task<bool>()>;

    // The pass's result; true when debounced by minIntervalMs, false on a time-out. An
    // error of the operation reaches the caller after the coordinator is idle again.
    static QCoro::Task<bool> requestSync(Operation operation, std::optional<qint64> minIntervalMs = std::nullopt);
    static bool isSyncing();

    // Forgets this thread context's state (tests, the end of a context).
    static void reset();
};

}  // namespace velm::chat
