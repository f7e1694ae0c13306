/*
 * Checks the maintenance that follows a sign-in: restoring and repairing transfers, seeding, and
 * scanning the fallback file for stranded data. The transfer managers are replaced by fakes that
 * append to one shared list, so a test reads the order of the steps from calls and their outcome
 * from the log. Hooks let a test act inside a step, for instance to switch the account or to hold
 * the run open. Which accounts are done is remembered outside the fixture, so resetForSignOut has
 * to be called before a repeated run and at the end of each test.
 */
#include "velm_chat/services/data/session_maintenance.h"

#include "core/completer.h"
#include "platform/preferences.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/fallback_rescue.h"
#include "velm_chat/services/transfer/background_download_manager.h"
#include "velm_chat/services/transfer/background_upload_manager.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/database/chat_db_fixture.h"
#include "tests/velm_chat/database/fallback_fixture.h"

#include <QDateTime>
#include <QFile>

#include <gtest/gtest.h>

using namespace velm;
using chat::AccountId;
using chat::ChatSession;
using chat::SessionMaintenance;
using chat::SessionOwner;

namespace {

using Hook = std::function<QCoro::Task<>()>;

// Records the transfer steps it is asked to run; a hook can act inside a step.
class ScriptedDownloads : public chat::BackgroundDownloadManager {
public:
    // Keeps a reference to the fixture's list, which has to outlive this object.
    explicit ScriptedDownloads(QStringList& calls) : calls_(calls) {}
    QCoro::Task<> restoreInProgressDownloads(AccountId) override { return step("restore", onRestore); }
    QCoro::Task<> recoverFalselyFailedDownloads() override { return step("recover", onRecover); }
    QCoro::Task<> sweepOrphanedTempDownloads() override { return step("sweep", {}); }
    Hook onRestore;
    Hook onRecover;

private:
    // Name and hook are taken by value so that they live in the coroutine's frame. The hook may be
    // a lambda whose captures are still needed after it suspends. The name is recorded before the
    // hook runs, so a step that waits or throws is listed as well.
    QCoro::Task<> step(QString name, Hook hook) {
        calls_ << name;
        if (hook) co_await hook();
    }
    QStringList& calls_;
};

class ScriptedUploads : public chat::BackgroundUploadManager {
public:
    explicit ScriptedUploads(QStringList& calls) : calls_(calls) {}
    QCoro::Task<> restoreInProgressUploads(AccountId) override {
        calls_ << "uploads";
        co_return;
    }

private:
    QStringList& calls_;
};

// The order of a full run as far as the fakes and the seeding see it. The sender repair and the
// stranded data scan leave no entry here; they show only in the log.
const QStringList kAllCalls{"restore", "recover", "sweep", "uploads", "seed"};

class SessionMaintenanceTest : public ::testing::Test {
protected:
    SessionMaintenanceTest() : downloads(calls), uploads(calls) {
        chat::BackgroundDownloadManager::install(&downloads);
        chat::BackgroundUploadManager::install(&uploads);
    }
    // The managers were installed as plain pointers to members of this fixture, so they have to be
    // taken out before those members are destroyed. The session is closed first, while the fakes
    // are still in place.
    ~SessionMaintenanceTest() override {
        test::runTask(ChatSession::uninstall(), &clock.clock);
        SessionMaintenance::resetForSignOut();
        chat::BackgroundDownloadManager::install(nullptr);
        chat::BackgroundUploadManager::install(nullptr);
    }

    std::shared_ptr<ChatSession> install(const QString& owner) {
        return test::runTask(ChatSession::install(AccountId(owner), SessionOwner::host), &clock.clock);
    }
    // A coroutine, so that a hook can await it in the middle of a maintenance step. The old
    // session is closed before the new one opens.
    QCoro::Task<> switchTo(QString owner) {
        co_await ChatSession::uninstall();
        co_await ChatSession::install(AccountId(owner), SessionOwner::host);
    }
    void run(std::shared_ptr<ChatSession> session) {
        test::runTask(SessionMaintenance::run(std::move(session), seed()), &clock.clock);
    }
    SessionMaintenance::SeedCallback seed() {
        // The lambda only passes on the task of a member function. The coroutine's frame then
        // holds the fixture pointer itself and does not depend on how long the lambda lives.
        return [this]() -> QCoro::Task<> { return recordSeed(); };
    }
    QCoro::Task<> recordSeed() {
        calls << "seed";
        if (onSeed) co_await onSeed();
    }
    QStringList maintLines() { return logs.summaries().filter("[SESSION_MAINT]"); }
    QStringList rescueLines() { return logs.summaries().filter("[RESCUE]"); }

    test::TempDir dirs;
    test::FakeClockScope clock;
    test::PreferencesScope prefs;
    test::LogCapture logs;
    // Declared before the two fakes that refer to it, so it is built earlier and destroyed later
    // than they are.
    QStringList calls;
    ScriptedDownloads downloads;
    ScriptedUploads uploads;
    Hook onSeed;
};

QString started(const QString& owner) { return "INFO velm_chat [SESSION_MAINT] start owner=" + owner; }
QString done(const QString& owner) { return "INFO velm_chat [SESSION_MAINT] done owner=" + owner; }
QString skipped(const char* step) {
    return QStringLiteral("INFO velm_chat [SESSION_MAINT] ") + step + " skipped — session changed";
}

// The second run leaves no trace at all, not even a start line. Only the reset for a sign-out
// makes the same session run its steps again.
TEST_F(SessionMaintenanceTest, RunsOncePerAccountUntilSignOut) {
    auto session = install(test::kOwnerA);

    run(session);
    EXPECT_EQ(calls, kAllCalls);
    EXPECT_EQ(maintLines(), (QStringList{started(test::kOwnerA), done(test::kOwnerA)}));

    calls.clear();
    logs.reset();
    run(session);
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_TRUE(maintLines().isEmpty());

    SessionMaintenance::resetForSignOut();
    run(session);
    EXPECT_EQ(calls, kAllCalls);
}

TEST_F(SessionMaintenanceTest, ASecondCallDuringARunReturnsAtOnce) {
    auto session = install(test::kOwnerA);
    core::Completer<void> release;
    // Holds the first run inside its first step until the test completes the release.
    downloads.onRestore = [&release]() -> QCoro::Task<> { co_await release.wait(); };
    bool firstDone = false;
    // Named: the task's frame refers to the lambda's captures until it ends.
    auto runFirst = [&]() -> QCoro::Task<> {
        co_await SessionMaintenance::run(session, seed());
        firstDone = true;
    };
    // The task starts at once and runs up to the wait, so maintenance is already under way when
    // the second call comes.
    auto first = runFirst();

    // Has to return although the first run is still held; if it waited for that run, this line
    // would never finish.
    run(session);
    EXPECT_EQ(calls, QStringList{"restore"});
    EXPECT_FALSE(firstDone);

    release.complete();
    // Lets the resumed first run go through its remaining steps before the checks.
    test::drainEvents();
    EXPECT_TRUE(firstDone);
    EXPECT_EQ(calls, kAllCalls);
    EXPECT_EQ(maintLines(), (QStringList{started(test::kOwnerA), done(test::kOwnerA)}));
}

// Each step looks at the session before it starts. A switch during the first step skips the six
// that follow, and a switch during the seeding leaves only the scan to skip. An account whose run
// was cut short is not marked as done.
TEST_F(SessionMaintenanceTest, ASessionChangeSkipsTheRemainingStepsAndLeavesTheAccountToDo) {
    struct Case {
        const char* name;
        bool duringRestore;  // else during the seeding
        QStringList calls;
        QStringList skippedSteps;
    };
    const Case cases[] = {
        {"during the first step", true, {"restore"},
         {skipped("recoverFalselyFailedDownloads"), skipped("sweepOrphanedTempDownloads"),
          skipped("restoreInProgressUploads"), skipped("repairSystemMessageSenderIds"), skipped("seedBundledPacks"),
          skipped("detectStrandedData")}},
        {"during the seeding", false, kAllCalls, {skipped("detectStrandedData")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        logs.reset();
        SessionMaintenance::resetForSignOut();
        auto session = install(test::kOwnerA);
        const Hook toB = [this]() { return switchTo(test::kOwnerB); };
        downloads.onRestore = c.duringRestore ? toB : Hook();
        onSeed = c.duringRestore ? Hook() : toB;

        run(session);

        EXPECT_EQ(calls, c.calls);
        QStringList expected{started(test::kOwnerA)};
        // The closing line is logged even when steps were skipped, so it alone does not prove a
        // complete run.
        expected << c.skippedSteps << done(test::kOwnerA);
        EXPECT_EQ(maintLines(), expected);

        // Not counted as done: back on A, the steps run again.
        downloads.onRestore = {};
        onSeed = {};
        test::runTask(switchTo(test::kOwnerA), &clock.clock);
        calls.clear();
        // The session held in the local variable was closed by the switch, so the current one has
        // to be fetched.
        run(ChatSession::current());
        EXPECT_EQ(calls, kAllCalls);
        // The next case installs its own session and expects none to be open.
        test::runTask(ChatSession::uninstall(), &clock.clock);
    }
}

TEST_F(SessionMaintenanceTest, AFailingStepIsLoggedAndTheNextStepsRun) {
    auto session = install(test::kOwnerA);
    downloads.onRecover = []() -> QCoro::Task<> {
        throw std::runtime_error("disk gone");
        // Never reached, but it makes the lambda a coroutine, so the exception arrives where the
        // task is awaited and not at the call.
        co_return;
    };

    run(session);

    EXPECT_EQ(calls, kAllCalls);
    EXPECT_EQ(maintLines(),
              (QStringList{started(test::kOwnerA),
                           "ERROR velm_chat [SESSION_MAINT] recoverFalselyFailedDownloads failed: disk gone\\n",
                           done(test::kOwnerA)}));
    // Unlike a session change, a failed step does not keep the account open: it counts as done,
    // and a second run does nothing.
    calls.clear();
    run(session);
    EXPECT_TRUE(calls.isEmpty());
}

TEST_F(SessionMaintenanceTest, StrandedDataIsScannedOnlyWhenTheFallbackFileChanged) {
    // The record is kept for each account and holds the file's fingerprint and the scan's summary,
    // joined by a bar.
    const QString key = "rescue_detect_v2_" + test::kOwnerA;
    const QString b = test::kOwnerB;
    const QString direct = test::testId('d', 1);
    struct Case {
        const char* name;
        QStringList currentUsers;
        std::vector<test::FallbackChat> chats;
        std::vector<test::FallbackMessage> messages;
        QString verdict;
    };
    const Case cases[] = {
        {"the account's direct chat", {test::kOwnerA}, {{direct, "direct", "[\"" + b + "\"]"}},
         {{direct, test::kOwnerA}, {direct, b}}, "STRANDED DATA FOUND"},
        {"only another account's chat", {b}, {{direct, "direct", "[\"" + test::kOwnerA + "\"]"}}, {{direct, b}},
         "no data for this account"},
    };
    auto session = install(test::kOwnerA);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed first, so that nothing of the previous case stays in the file.
        QFile::remove(test::fallbackPath());
        test::writeFallback(c.currentUsers, c.chats, c.messages);
        // The expected summary and fingerprint are taken from the file as it was just written,
        // before maintenance sees it.
        const auto report = test::runTask(chat::FallbackRescue::detect(AccountId(test::kOwnerA)), &clock.clock);
        const QString fingerprint = *test::runTask(chat::FallbackRescue::fingerprint(), &clock.clock);
        const QString summary = report.summary();

        logs.reset();
        SessionMaintenance::resetForSignOut();
        run(session);
        EXPECT_EQ(rescueLines(), (QStringList{"WARN velm_chat [RESCUE] " + summary,
                                              "WARN velm_chat [RESCUE] " + c.verdict + ": " + summary}));
        EXPECT_EQ(prefs.sync.value(key), QJsonValue(fingerprint + "|" + summary));

        logs.reset();
        SessionMaintenance::resetForSignOut();
        run(session);
        // The reset makes the steps run again, but the stored fingerprint still matches, so the
        // scan itself is left out.
        EXPECT_EQ(rescueLines(), QStringList{"INFO velm_chat [RESCUE] unchanged since last scan — skipped"});

        // A touched file is scanned again.
        QFile file(test::fallbackPath());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // Only the modification time changes, not the content, and that is enough for a new scan.
        // A fixed time in the past is sure to differ from that of a file written a moment ago.
        file.setFileTime(QDateTime::fromMSecsSinceEpoch(1600000000000), QFileDevice::FileModificationTime);
        file.close();
        logs.reset();
        SessionMaintenance::resetForSignOut();
        run(session);
        EXPECT_EQ(rescueLines().size(), 2);
    }

    // Without the file the stored fingerprint goes and nothing is scanned.
    QFile::remove(test::fallbackPath());
    logs.reset();
    SessionMaintenance::resetForSignOut();
    run(session);
    EXPECT_FALSE(prefs.sync.value(key));
    EXPECT_TRUE(rescueLines().isEmpty());
}

}  // namespace
