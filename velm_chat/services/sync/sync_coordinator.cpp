/*
 * Runs sync passes one at a time per thread, around a thread-local state that holds a shared
 * completer, its start time and the time the last pass ended. A request first checks the debounce,
 * then joins a running pass, replaces one that is too old, or installs its own completer and runs
 * the operation under the time limit. The outcome reaches joined requests through that completer
 * and the starter as its own return value. Preference flags are published before the operation
 * starts and cleared once it ends.
 */
#include "velm_chat/services/sync/sync_coordinator.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/completer.h"
#include "platform/preferences.h"
#include "velm_chat/utils/logger.h"

#include <memory>

namespace velm::chat {

namespace {

using Handle = std::shared_ptr<core::Completer<bool>>;

struct CoordinatorState {
    Handle current;
    std::optional<qint64> startedAtMs;  // wall clock: a suspended machine's pass ages too
    std::optional<qint64> lastFinishedMs;
};

CoordinatorState& state() {
    static thread_local CoordinatorState s;
    return s;
}

// A completed handle counts as idle even while it is still stored, so a request made between
// completion and cleanup does not join a finished pass.
bool running(const CoordinatorState& s) { return s.current && !s.current->isCompleted(); }

// Takes the handle by value, so the coroutine frame keeps the completer alive while it waits, even
// after the state has dropped it.
QCoro::Task<bool> awaitHandle(Handle handle) {
    bool result = co_await handle->wait();
    co_return result;
}

// Preference writes never stop a pass: the flags only advise the background handler.
void publishStarted() {
    try {
        auto& prefs = platform::Preferences::instance();
        prefs.setBool(QStringLiteral("sync_in_progress"), true);
        prefs.setInt(QStringLiteral("sync_started_at"), core::clock().nowMs());
    } catch (const std::exception& e) {
        Logger::warning(QStringLiteral("SYNC COORDINATOR: could not publish the sync flags: ") + QString::fromUtf8(e.what()));
    }
}

void publishFinished() {
    try {
        auto& prefs = platform::Preferences::instance();
        prefs.setBool(QStringLiteral("sync_in_progress"), false);
        prefs.remove(QStringLiteral("sync_started_at"));
        Logger::info(QStringLiteral("SYNC COORDINATOR: Sync finished — flags cleared"));
        bool hadTrigger = false;
        // The flag is set inside the update, so the log line below reflects the value this very
        // update found.
        prefs.update(QStringLiteral("pending_notification_trigger"), [&hadTrigger](const std::optional<QJsonValue>& v) {
            hadTrigger = v.has_value();
            return std::optional<QJsonValue>();
        });
        if (hadTrigger) Logger::info(QStringLiteral("SYNC COORDINATOR: Cleared pending wake signal — messages already synced"));
    } catch (const std::exception& e) {
        Logger::warning(QStringLiteral("SYNC COORDINATOR: could not clear the sync flags: ") + QString::fromUtf8(e.what()));
    }
}

}  // namespace

bool SyncCoordinator::isSyncing() { return running(state()); }

void SyncCoordinator::reset() { state() = CoordinatorState{}; }

QCoro::Task<bool> SyncCoordinator::requestSync(Operation operation, std::optional<qint64> minIntervalMs) {
    CoordinatorState& s = state();
    const qint64 now = core::clock().nowMs();
    if (minIntervalMs && s.lastFinishedMs && !running(s)) {
        const qint64 since = now - *s.lastFinishedMs;
        // With a minimum of 30000 ms and a pass that ended 12000 ms ago, the request answers true
        // without running anything; at exactly 30000 ms it goes on.
        if (since < *minIntervalMs) {
            Logger::info(QStringLiteral("SYNC COORDINATOR: debounced (%1s since last pass, min %2s)")
                             .arg(since / 1000)
                             .arg(*minIntervalMs / 1000));
            co_return true;
        }
    }
    if (running(s)) {
        const qint64 age = now - s.startedAtMs.value_or(now);
        // An age of 119999 ms still joins the pass, while 120000 ms replaces it.
        if (age < kStaleAfterMs) {
            Logger::info(QStringLiteral("SYNC COORDINATOR: Already running (%1s) — waiting for result").arg(age / 1000));
            Handle running = s.current;
            bool joined = false;
            try {
                auto wait = awaitHandle(running);
                // The limit counts from this request, not from the start of the pass it joined.
                joined = co_await core::withTimeout(std::move(wait), kPassTimeoutMs);
            } catch (...) {
                // An error of the joined pass lands here as well as a time-out: joined requests
                // get false, and only the request that started the pass sees the exception.
                Logger::warning(QStringLiteral("SYNC COORDINATOR: Timed out waiting for existing sync"));
                joined = false;
            }
            co_return joined;
        }
        Logger::warning(QStringLiteral("SYNC COORDINATOR: Stale sync detected (%1s) — force resetting").arg(age / 1000));
        // The stale operation runs on unobserved; its waiters get false.
        s.current->complete(false);
        s.current.reset();
        s.startedAtMs.reset();
    }

    Handle mine = std::make_shared<core::Completer<bool>>();
    // Nothing suspends between the running check and this assignment, so two requests on one
    // thread cannot both start a pass.
    s.current = mine;
    s.startedAtMs = now;
    publishStarted();
    Logger::info(QStringLiteral("SYNC COORDINATOR: Sync started — background handler will defer"));

    bool result = false;
    std::exception_ptr error;
    try {
        auto pass = operation();
        result = co_await core::withTimeout(std::move(pass), kPassTimeoutMs);
    } catch (const core::TimeoutError&) {
        Logger::warning(QStringLiteral("SYNC COORDINATOR: Timed out after 55s"));
        result = false;
    } catch (...) {
        // Kept rather than thrown on at once, because the handle and the state must be settled
        // first; otherwise joined requests would go on waiting for a pass that has ended.
        error = std::current_exception();
    }
    // A pass that was force-reset meanwhile touches only its own handle: the newer pass
    // keeps its handle, its start time and its flags.
    CoordinatorState& after = state();
    if (error) {
        mine->fail(error);
    } else {
        mine->complete(result);
    }
    // Time-outs and errors count as finished too, so the minimum interval also spaces out the
    // requests that follow them.
    after.lastFinishedMs = core::clock().nowMs();
    if (after.current == mine) {
        after.current.reset();
        after.startedAtMs.reset();
        publishFinished();
    }
    if (error) std::rethrow_exception(error);
    co_return result;
}

}  // namespace velm::chat
