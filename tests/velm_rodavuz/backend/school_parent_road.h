#pragma once

#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/school_rows.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_rodavuz/school/app_database.h"
#include "velm_rodavuz/school/calendar_sync_manager.h"
#include "velm_rodavuz/services/calendar_service.h"

#include <gtest/gtest.h>

#include <memory>

namespace velm::test {

// The school of the local backend seen by one signed-in parent, with the parent check's
// seam set for the test's life: the school database in a folder of the test's own and the
// sync manager on the fake clock; the end drops them, the backend client and the seam.
class SchoolParentRoad : public ::testing::Test {
protected:
    SchoolParentRoad() { app::CalendarService::setParentAnswerForTests(true); }
    ~SchoolParentRoad() override {
        app::CalendarSyncManager::disposeInstance();
        app::AppDatabase::disposeInstance();
        supabase::SupabaseClient::dispose();
        app::CalendarService::setParentAnswerForTests(std::nullopt);
    }

    // The backend client signed in as the parent, over the given transport (Qt's when none).
    void signIn(const BackendUser& parent, std::shared_ptr<supabase::HttpTransport> transport = nullptr) {
        supabase::SupabaseClientOptions options;
        options.secureStore = &store;
        options.transport = std::move(transport);
        runTask(supabase::SupabaseClient::initialize(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()), options));
        runTask(supabase::SupabaseClient::instance().auth().signInWithPassword(parent.email, parent.password));
    }
    // One school sync pass to its end.
    void runSyncPass() { runTask(app::CalendarSyncManager::instance().triggerSync(), &clock.clock, 10, 100000, 2); }

    FakeClockScope clock;
    TempDir dir;
    LogCapture logs;
    platform::InMemorySecureStore store;
    BackendClient backend;
    SchoolRows school{backend};
};

}  // namespace velm::test
