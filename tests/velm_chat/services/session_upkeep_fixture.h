/*
 * Opens a chat session for one account before each test and closes it afterwards, running tasks on
 * a shared fake clock so that derived fixtures can use the database straight away.
 */
#pragma once

#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/database/chat_db_fixture.h"

#include <gtest/gtest.h>

namespace velm::test {

// A host session of account A in temporary folders, with in-memory preferences and the log.
class SessionUpkeepTest : public ::testing::Test {
protected:
    SessionUpkeepTest() {
        // Members are built before this body runs, so folders, clock and preferences are in place
        // when the session opens; they also outlast the uninstall in the destructor.
        runTask(chat::ChatSession::install(chat::AccountId(kOwnerA), chat::SessionOwner::host), &clock.clock);
    }
    ~SessionUpkeepTest() override { runTask(chat::ChatSession::uninstall(), &clock.clock); }

    chat::ChatDatabase& db() { return chat::ChatSession::requireDb(); }
    template <typename T>
    T run(QCoro::Task<T> task) {
        return runTask(std::move(task), &clock.clock);
    }
    // Ends the session early; db() must not be used afterwards, and the destructor uninstalls once
    // more.
    void signOut() { runTask(chat::ChatSession::uninstall(), &clock.clock); }

    TempDir dirs;
    FakeClockScope clock;
    PreferencesScope prefs;
    LogCapture logs;
};

}  // namespace velm::test
