/*
 * Exercises an exclusive file lock that one caller holds at a time, across processes and within
 * one. Contention comes from a child process running HoldLock, from a second withLock call, or
 * from a replaced lock call. Waiting runs on a fake clock that the tests move, while the child
 * lives in real time and is kept in step through its output, its input and its exit. lockIsFree
 * probes the file from outside the manager, so the checks do not rest on the manager's own state.
 */
#include "velm_chat/services/session/file_lock_manager.h"

#include "core/completer.h"
#include "core/date_time.h"
#include "platform/app_folders.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/services/child_process.h"
#include "tests/support/event_wait.h"

#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <iostream>
#include <string>
#include <sys/file.h>
#include <unistd.h>

using namespace velm;
using chat::FileLockManager;

namespace {

constexpr const char* kHolderRole = "VELM_TEST_LOCK_HOLDER";
constexpr const char* kRootVariable = "VELM_TEST_ROOT";

// Whether a fresh handle would be granted the lock right now.
bool lockIsFree() {
    // flock ties a lock to the open file, not to the process, so this separate open conflicts even
    // with a lock the manager took in the same process.
    const int fd = ::open(QFile::encodeName(FileLockManager::lockFilePath()).constData(), O_RDONLY | O_CLOEXEC);
    // A lock file that was never created cannot be held, so a failed open counts as free.
    if (fd < 0) return true;
    // LOCK_NB makes a held lock answer at once instead of blocking. A lock granted here ends with
    // the close below, so the probe leaves nothing held.
    const bool granted = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return granted;
}

// Runs in the child: takes the lock below the given root and holds it until told.
TEST(FileLockChild, HoldLock) {
    // Without this skip an ordinary run would block on standard input at the getline.
    if (qEnvironmentVariableIsEmpty(kHolderRole)) GTEST_SKIP() << "runs only as a child process";
    platform::RootedAppFolders folders(qEnvironmentVariable(kRootVariable));
    platform::AppFolders::install(&folders);
    const bool locked = test::runTask(FileLockManager::acquireLock());
    // std::endl also flushes; otherwise the line could sit in the buffer while the parent waits
    // for it.
    std::cout << (locked ? "CHILD_LOCKED" : "CHILD_FAILED") << std::endl;
    std::string line;
    std::getline(std::cin, line);
    FileLockManager::releaseLock();
    // The installed pointer refers to a local, so it is reset before folders is destroyed.
    platform::AppFolders::install(nullptr);
}

class FileLockManagerTest : public ::testing::Test {
protected:
    // Drops a lock a test left held, as the last one does. The members, and with them the temp
    // folder, still exist while this body runs.
    ~FileLockManagerTest() override { FileLockManager::releaseLock(); }

    // Waits until the child reports its lock before returning. The child gets this fixture's temp
    // folder as root, so both processes meet at the same lock file. EXPECT is used because ASSERT
    // cannot leave a function that returns a value.
    std::unique_ptr<test::ChildProcess> childHolder() {
        auto child = std::make_unique<test::ChildProcess>("FileLockChild.HoldLock", kHolderRole,
                                                          QList<QPair<QString, QString>>{{kRootVariable, tmp.path()}});
        EXPECT_TRUE(child->waitForLine("CHILD_LOCKED")) << child->output().constData();
        return child;
    }

    test::TempDir tmp;
    test::LogCapture logs;
    test::FakeClockScope fake;
};

// With a retry every 100 ms, 3000 ms hold 30 failed retries. The child then exits and the 31st
// retry, at 3100 ms, gets the lock, which gives the numbers in the log line.
TEST_F(FileLockManagerTest, ALockHeldByAnotherProcessIsWaitedForThenTaken) {
    auto child = childHolder();
    ASSERT_FALSE(lockIsFree());
    test::PendingTask<bool> acquired(FileLockManager::acquireLock());
    fake.clock.advance(3000);
    EXPECT_FALSE(acquired.done());

    child->send("release");
    // The child releases in real time, so its exit must be seen before the clock moves; a retry
    // made too early would fail and change the count.
    ASSERT_TRUE(child->waitForExit());
    fake.clock.advance(FileLockManager::kRetryMs);
    ASSERT_TRUE(acquired.done());
    EXPECT_TRUE(acquired.value());
    EXPECT_FALSE(lockIsFree());
    EXPECT_TRUE(logs.contains("LOCK: Acquired after 3100ms (31 retries)")) << logs.texts().join('\n').toStdString();

    // The holder's time is the file's whole content.
    QFile file(FileLockManager::lockFilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto stamp = core::DateTime::tryParse(QString::fromUtf8(file.readAll()));
    ASSERT_TRUE(stamp);
    // The clock has stood still since the successful retry, so the stamp must match to the
    // microsecond.
    EXPECT_EQ(stamp->microsecondsSinceEpoch(), fake.clock.nowMicros());
    FileLockManager::releaseLock();
    EXPECT_TRUE(lockIsFree());
}

TEST_F(FileLockManagerTest, AHolderThatNeverReleasesMakesTheCallerGiveUpWithoutRunningTheAction) {
    auto child = childHolder();
    bool ran = false;
    try {
        test::runTask(FileLockManager::withLock<int>([&ran]() -> QCoro::Task<int> {
                          ran = true;
                          co_return 1;
                      }),
                      &fake.clock, 100);
        ADD_FAILURE() << "the lock was taken";
    } catch (const chat::PlainException& e) {
        EXPECT_EQ(e.message(), "Failed to acquire lock for token refresh");
    }
    EXPECT_FALSE(ran);
}

TEST_F(FileLockManagerTest, TwoHandlesInOneProcessExcludeEachOther) {
    auto gate = std::make_shared<core::Completer<void>>();
    test::PendingTask<int> first(FileLockManager::withLock<int>([gate]() -> QCoro::Task<int> {
        co_await gate->wait();
        co_return 1;
    }));
    bool secondRan = false;
    test::PendingTask<int> second(FileLockManager::withLock<int>([&secondRan]() -> QCoro::Task<int> {
        secondRan = true;
        co_return 2;
    }));
    fake.clock.advance(500);
    EXPECT_FALSE(secondRan);

    gate->complete();
    // The second call learns of the release only at its next retry, so one interval has to pass
    // after the gate opens.
    fake.clock.advance(FileLockManager::kRetryMs);
    ASSERT_TRUE(first.done() && second.done());
    EXPECT_EQ(first.value(), 1);
    EXPECT_EQ(second.value(), 2);
    EXPECT_TRUE(lockIsFree());
}

TEST_F(FileLockManagerTest, TheLockIsFreeAgainWhateverTheActionDid) {
    struct Case {
        const char* name;
        std::function<QCoro::Task<void>()> action;
        const char* failure;  // what the caller sees, none for a return
        bool reportsHeld;     // held for more than 500 ms
    };
    // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
    // exception travels through the task. Only the 700 ms sleep passes the 500 ms limit for
    // logging the holding time.
    const Case cases[] = {
        {"returns", []() -> QCoro::Task<void> { co_return; }, nullptr, false},
        {"throws", []() -> QCoro::Task<void> { throw std::runtime_error("boom"); co_return; }, "boom", false},
        {"throws after waiting",
         []() -> QCoro::Task<void> {
             co_await core::sleep(700);
             throw std::logic_error("late boom");
         },
         "late boom", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.reset();
        std::optional<std::string> seen;
        try {
            test::runTask(FileLockManager::withLock<void>(c.action), &fake.clock);
        } catch (const std::exception& e) {
            seen = e.what();
            EXPECT_TRUE(lockIsFree());  // freed before the failure reached the caller
        }
        EXPECT_EQ(seen, c.failure ? std::optional<std::string>(c.failure) : std::nullopt);
        EXPECT_TRUE(lockIsFree());
        EXPECT_EQ(logs.contains("LOCK: withLock completed for unknown (held 700ms)"), c.reportsHeld);
    }
}

TEST_F(FileLockManagerTest, AFolderThatCannotBeMadeFailsAtOnce) {
    QFile blocker(tmp.file("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    platform::RootedAppFolders folders(tmp.file("blocker"));
    // The root is now a plain file, so no folder can be made below it. acquireLock reports this as
    // false, withLock as an exception.
    platform::AppFolders::install(&folders);
    EXPECT_FALSE(test::runTask(FileLockManager::acquireLock(), &fake.clock));
    EXPECT_THROW(test::runTask(FileLockManager::withLock<int>([]() -> QCoro::Task<int> { co_return 1; }), &fake.clock),
                 chat::PlainException);
    platform::AppFolders::install(tmp.folders());
}

// Only a lock held by another handle is waited for: any other failure of the lock call
// (no lock resources, a file system without locks) fails at once with its error.
TEST_F(FileLockManagerTest, OnlyALockHeldElsewhereIsWaitedFor) {
    struct Case {
        const char* name;
        FileLockManager::LockCall call;
        bool waits;
        const char* logged;
    };
    // EWOULDBLOCK is flock's answer for a lock held elsewhere. The last case expects errno as a
    // number: 22 is EINVAL on Linux.
    const Case cases[] = {
        {"held by another", [](int, int) { errno = EWOULDBLOCK; return -1; }, true, "LOCK: Failed to acquire lock after 10s"},
        {"no lock resources", [](int, int) { errno = ENOLCK; return -1; }, false,
         "LOCK: Error acquiring lock: Cannot lock file, path = '"},
        {"not supported", [](int, int) { errno = EINVAL; return -1; }, false, ", errno = 22)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.reset();
        FileLockManager::installLockCall(c.call);
        test::PendingTask<bool> acquired(FileLockManager::acquireLock());
        fake.clock.flush();
        // The clock has not been advanced yet, so a task that is done here ended without waiting
        // for a retry.
        EXPECT_EQ(acquired.done(), !c.waits);
        fake.clock.advance(FileLockManager::kTimeoutMs + FileLockManager::kRetryMs);
        ASSERT_TRUE(acquired.done());
        EXPECT_FALSE(acquired.value());
        EXPECT_TRUE(logs.contains(c.logged)) << logs.texts().join('\n').toStdString();
        FileLockManager::installLockCall(nullptr);
    }
    // With the real lock call back in place the lock can be taken, so the failed attempts left
    // nothing that blocks it.
    EXPECT_TRUE(test::runTask(FileLockManager::acquireLock(), &fake.clock));
}

}  // namespace
