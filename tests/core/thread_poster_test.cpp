#include "core/async.h"
#include "core/thread_poster.h"
#include "tests/support/fake_clock.h"
#include "tests/support/later_turn.h"
#include "tests/support/task_runner.h"
#include "tests/support/thread_run.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>

using namespace velm;

namespace {

TEST(ThreadPoster, RunsAfterThePostingCallHasReturnedOnTheThreadItBelongsTo) {
    QStringList order;
    const core::ThreadPoster main = core::ThreadPoster::current();
    main.post([&] { order << "posted"; });
    order << "caller";
    EXPECT_EQ(order, QStringList{"caller"});
    test::drainEvents();
    EXPECT_EQ(order, (QStringList{"caller", "posted"}));

    QThread* ranOn = nullptr;
    test::runOnThreads({[&] { main.post([&] { ranOn = QThread::currentThread(); }); }});
    test::drainEvents();
    EXPECT_EQ(ranOn, QThread::currentThread());
}

TEST(ProcessAsyncMutex, TasksOfEveryThreadTakeTurnsAndResumeOnTheirOwnThread) {
    core::ProcessAsyncMutex mutex;
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> strayResumes{0};
    std::atomic<int> turnsTaken{0};
    constexpr int kThreads = 3;
    constexpr int kTurns = 30;
    auto body = [&] {
        auto takeTurns = [&]() -> QCoro::Task<> {
            QThread* self = QThread::currentThread();
            for (int i = 0; i < kTurns; ++i) {
                auto guard = co_await mutex.lock();
                if (QThread::currentThread() != self) ++strayResumes;
                if (holders.fetch_add(1) != 0) ++overlaps;
                co_await test::laterTurn();  // hold it across a suspension
                holders.fetch_sub(1);
                ++turnsTaken;
            }
        };
        test::runTask(takeTurns());
    };
    test::runOnThreads(std::vector<std::function<void()>>(kThreads, body));
    EXPECT_EQ(turnsTaken.load(), kThreads * kTurns);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(strayResumes.load(), 0);
}

}  // namespace
