// The school sync's schedule on the fake clock: one pass at a time, every 300 s once
// started, a completion after each pass that ran, and nothing read while the parent check
// says no.
#include "velm_rodavuz/school/calendar_sync_manager.h"
#include "velm_rodavuz/services/calendar_service.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace velm;
using app::CalendarSyncManager;

namespace {

class CalendarSyncManagerTest : public ::testing::Test {
protected:
    CalendarSyncManagerTest() {
        QObject::connect(&manager, &CalendarSyncManager::onSyncComplete, [this] { ++completions; });
    }
    int passes() { return int(logs.texts().filter("📅 Starting parent enrollments, calendar").size()); }

    test::FakeClockScope clock;
    test::TempDir dir;
    test::LogCapture logs;
    CalendarSyncManager manager;
    int completions = 0;
};

TEST_F(CalendarSyncManagerTest, WithoutAParentEveryPassEndsAtTheCheckAndStillCompletes) {
    test::runTask(manager.triggerSync(), &clock.clock);
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(logs.texts().contains(
        "✅ Parent enrollments, calendar, attendance events, and student notes sync completed"));
    // No pull asked the backend (there is no client) or touched the school database.
    EXPECT_TRUE(logs.texts().filter("failed").isEmpty());
    EXPECT_FALSE(QFile::exists(dir.folders()->applicationSupport() + "/velm_app.db"));
}

TEST_F(CalendarSyncManagerTest, ATriggerDuringAPassIsDroppedAndTheTimerStartsTheNext) {
    // A listener that asks again while the pass is still under way gets no second pass.
    bool asked = false;
    QObject::connect(&manager, &CalendarSyncManager::onSyncComplete, [&] {
        if (asked) return;
        asked = true;
        test::runTask(manager.triggerSync(), &clock.clock);
    });
    manager.startPeriodicSync();
    clock.clock.flush();
    EXPECT_TRUE(logs.texts().contains("📅 Sync already in progress, skipping..."));
    EXPECT_EQ(passes(), 1);
    EXPECT_EQ(completions, 1);

    manager.startPeriodicSync();
    EXPECT_TRUE(logs.texts().contains("📅 Calendar sync already running"));
    EXPECT_EQ(passes(), 1);

    clock.clock.advance(CalendarSyncManager::kPeriodMs - 1);
    EXPECT_EQ(passes(), 1);
    clock.clock.advance(1);
    clock.clock.flush();
    EXPECT_EQ(passes(), 2);

    manager.stopPeriodicSync();
    EXPECT_FALSE(manager.isPeriodic());
    clock.clock.advance(3 * CalendarSyncManager::kPeriodMs);
    EXPECT_EQ(passes(), 2);
    // A new start after a stop begins with a pass at once.
    manager.startPeriodicSync();
    clock.clock.flush();
    EXPECT_EQ(passes(), 3);
    manager.stopPeriodicSync();
}

}  // namespace
