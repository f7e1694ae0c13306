#include "velm_rodavuz/utils/database_initializer.h"

#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/database/chat_db_fixture.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"

#include <gtest/gtest.h>

#include <optional>

namespace velm::app {
namespace {

class DatabaseInitializerTest : public ::testing::Test {
protected:
    ~DatabaseInitializerTest() override { test::runTask(chat::ChatSession::uninstall()); }
    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::FakeClockScope time;
};

// Without the account's own session nothing is written, and the line says what was bound
// instead: nothing, or which other account.
TEST_F(DatabaseInitializerTest, WithoutTheAccountsSessionItSaysWhatWasBoundAndWritesNothing) {
    struct Case {
        const char* name;
        std::optional<QString> bound;
        QString says;
    };
    const std::vector<Case> cases{
        {"nothing bound", std::nullopt,
         "[LOCAL_DB] initializeWithUser(" + test::kOwnerA + ") ran with NO session bound — SessionController.signIn "
                                                            "must run first. Aborting; no rows written."},
        {"another account bound", test::kOwnerB,
         "[LOCAL_DB] initializeWithUser(" + test::kOwnerA + ") ran with session bound to " + test::kOwnerB +
             " — SessionController.signIn must run first. Aborting; no rows written."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        test::runTask(chat::ChatSession::uninstall());
        if (c.bound) {
            test::runTask(chat::ChatSession::install(chat::AccountId(*c.bound), chat::SessionOwner::host));
        }
        test::runTask(DatabaseInitializer::initializeWithUser("Ann", "ann@example.org", test::kOwnerA, "ann"),
                      &time.clock, 50);
        EXPECT_TRUE(logs.contains(c.says)) << c.says.toStdString();
        if (c.bound) {
            EXPECT_FALSE(chat::DatabaseService::instance().getCurrentUser()) << "no row written";
        }
    }
}

}  // namespace
}  // namespace velm::app
