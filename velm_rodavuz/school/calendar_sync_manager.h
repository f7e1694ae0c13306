#pragma once

#include "core/clock.h"
#include "velm_rodavuz/school/parent_enrollments_pull_sync_service.h"
#include "velm_rodavuz/school/pull_sync_services.h"

#include <QObject>

#include <memory>

namespace velm::app {

// Runs the school synchronisation: the enrolments first, then the calendar events,
// attendance events and notes side by side; one pass at a time, every 300 s once started.
// The shell starts it only for an account the parent check accepts.
class CalendarSyncManager : public QObject {
    Q_OBJECT

public:
    static constexpr qint64 kPeriodMs = 300'000;

    explicit CalendarSyncManager(QObject* parent = nullptr);
    ~CalendarSyncManager() override;

    // The program's one manager (calendarSyncManagerProvider), made on first use.
    static CalendarSyncManager& instance();
    // Drops it (tests); a pass under way finishes without it.
    static void disposeInstance();

    // One pass; completes at once when a pass is running. Never fails.
    QCoro::Task<> triggerSync();
    void startPeriodicSync();
    void stopPeriodicSync();
    bool isSyncing() const { return busy_; }
    bool isPeriodic() const { return timer_.isActive(); }

Q_SIGNALS:
    // One after each pass that ran.
    void onSyncComplete();

private:
    QCoro::Task<> runPass();

    CalendarPullSyncService calendar_;
    AttendancePullSyncService attendance_;
    StudentNotesPullSyncService notes_;
    ParentEnrollmentsPullSyncService enrollments_;
    core::TimerHandle timer_;
    bool busy_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::app
