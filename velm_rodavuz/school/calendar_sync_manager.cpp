/*
 * Runs the school pulls as one pass, on demand or from a repeating timer. The enrolments are
 * pulled to their end first; then the other three pulls run side by side and are awaited in turn.
 * Each pull's failure is logged apart, so one that fails does not stop the others. A busy flag
 * keeps passes from overlapping, and a shared alive flag tells a waiting pass whether the manager
 * still exists.
 */
#include "velm_rodavuz/school/calendar_sync_manager.h"

#include "core/async.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

namespace {

std::unique_ptr<CalendarSyncManager>& calendarSyncSlot() {
    static std::unique_ptr<CalendarSyncManager> manager;
    return manager;
}

SyncProgress progressLog(const QString& prefix, int every) {
    return [prefix, every](SyncOperation, int processed, int total, QString, QString) {
        // With every 10 and a total of 23, the lines appear at 10, 20 and 23.
        if (processed % every == 0 || processed == total) {
            Logger::info(prefix + QStringLiteral("%1/%2").arg(processed).arg(total));
        }
    };
}

// Waits for one pull started earlier; its failure is logged with its own line.
QCoro::Task<> awaitPull(QCoro::Task<> pull, QString failureLine) {
    // The failure must end here: if it escaped, the pass would skip waiting for the pulls that
    // come after this one.
    try {
        co_await std::move(pull);
    } catch (...) {
        Logger::error(failureLine + core::currentExceptionText());
    }
}

}  // namespace

CalendarSyncManager::CalendarSyncManager(QObject* parent) : QObject(parent) {}

// A pass that is waiting holds its own reference to this flag and reads it before it touches a
// member again.
CalendarSyncManager::~CalendarSyncManager() { *alive_ = false; }

CalendarSyncManager& CalendarSyncManager::instance() {
    auto& manager = calendarSyncSlot();
    if (!manager) manager = std::make_unique<CalendarSyncManager>();
    return *manager;
}

void CalendarSyncManager::disposeInstance() { calendarSyncSlot().reset(); }

QCoro::Task<> CalendarSyncManager::triggerSync() { return runPass(); }

void CalendarSyncManager::startPeriodicSync() {
    if (timer_.isActive()) {
        Logger::info(QStringLiteral("📅 Calendar sync already running"));
        return;
    }
    Logger::info(QStringLiteral("📅 Starting periodic calendar sync (every 5 minutes)"));
    // The first pass starts now, since the timer is there for the later ones.
    core::start(runPass(), QStringLiteral("school sync"));
    timer_ = core::clock().repeating(kPeriodMs, [this] { core::start(runPass(), QStringLiteral("school sync")); });
}

void CalendarSyncManager::stopPeriodicSync() {
    // Only future passes are cancelled; one under way runs to its end and still emits its signal.
    timer_.cancel();
    timer_ = core::TimerHandle();
    Logger::info(QStringLiteral("📅 Stopped periodic calendar sync"));
}

QCoro::Task<> CalendarSyncManager::runPass() {
    if (busy_) {
        Logger::info(QStringLiteral("📅 Sync already in progress, skipping..."));
        co_return;
    }
    // Set before the first wait: two triggers in one turn of the loop give one pass.
    busy_ = true;
    // Copied before the first wait, because alive_ itself cannot be read once the manager is
    // destroyed.
    auto alive = alive_;
    try {
        Logger::info(QStringLiteral("📅 Starting parent enrollments, calendar, attendance events, and student notes sync..."));
        try {
            co_await enrollments_.pullParentEnrollments(progressLog(QStringLiteral("👥 Parent enrollments sync progress: "), 5));
        } catch (...) {
            Logger::error(QStringLiteral("❌ Parent enrollments sync failed: ") + core::currentExceptionText());
        }
        if (!*alive) co_return;
        // The three start together and interleave at their waits.
        QCoro::Task<> calendar = calendar_.pullCalendarEvents(progressLog(QStringLiteral("📅 Calendar sync progress: "), 10));
        QCoro::Task<> attendance =
            attendance_.pullAttendanceEvents(progressLog(QStringLiteral("📅 Attendance events sync progress: "), 10));
        QCoro::Task<> notes = notes_.pullStudentNotes(progressLog(QStringLiteral("📝 Student notes sync progress: "), 10));
        co_await awaitPull(std::move(calendar), QStringLiteral("❌ Calendar events sync failed: "));
        co_await awaitPull(std::move(attendance), QStringLiteral("❌ Attendance events sync failed: "));
        co_await awaitPull(std::move(notes), QStringLiteral("❌ Student notes sync failed: "));
        if (!*alive) co_return;
        Logger::info(QStringLiteral("✅ Parent enrollments, calendar, attendance events, and student notes sync completed"));
        // Reached even when pulls failed, as their errors were caught above; receivers can take it
        // as the end of a pass, not as proof of new data.
        Q_EMIT onSyncComplete();
    } catch (...) {
        Logger::error(QStringLiteral("❌ Sync failed: ") + core::currentExceptionText());
    }
    // Checked once more because a receiver of the signal may have dropped the manager.
    if (*alive) busy_ = false;
}

}  // namespace velm::app
