/*
 * Checks timers, coroutine helpers and backoff, mostly against a fake clock. Code under test asks
 * core::clock() for time; advance() moves that time and runs what comes due before it returns, so
 * these tests need no real waiting. A timer lives only as long as its handle, which is why the
 * handles are kept in locals. The real clock serves where thread end and wall time are the
 * subject.
 */
#include "core/async.h"
#include "core/clock.h"
#include "tests/support/fake_clock.h"
#include "tests/support/task_runner.h"

#include <QDateTime>
#include <QThread>

#include <future>
#include <memory>

#include <gtest/gtest.h>

using namespace velm;

class ClockTest : public ::testing::Test {
protected:
    // Declared before clock, which refers into it; members are built in this order.
    test::FakeClockScope fake;
    test::FakeClock& clock = fake.clock;
};

TEST_F(ClockTest, TimersFireInDueOrderAndRepeat) {
    std::vector<QString> fired;
    auto a = core::clock().singleShot(300, [&] { fired.push_back("a@" + QString::number(clock.monotonicMs())); });
    auto b = core::clock().repeating(100, [&] { fired.push_back("b"); });
    auto c = core::clock().singleShot(150, [&] { fired.push_back("c"); });
    c.cancel();
    // By now b has been due at 100 and 200; c was due at 150 but has been cancelled.
    clock.advance(299);
    EXPECT_EQ(fired, (std::vector<QString>{"b", "b"}));
    clock.advance(1);
    EXPECT_EQ(fired.size(), 4u);  // b at 300 is due with a; a was started first
    EXPECT_TRUE(fired[2].startsWith("a@"));
    EXPECT_FALSE(a.isActive());
    EXPECT_TRUE(b.isActive());
}

TEST_F(ClockTest, DroppingTheHandleStopsTheTimer) {
    // 25 ms with a period of 10 gives two runs, at 10 and 20; the block then ends and drops the
    // handle.
    int n = 0;
    { auto t = core::clock().repeating(10, [&] { ++n; }); clock.advance(25); }
    clock.advance(100);
    EXPECT_EQ(n, 2);
}

TEST_F(ClockTest, WallClockMovesWithAdvanceAndCanBeSetAlone) {
    qint64 start = clock.nowMicros();
    clock.advance(1500);
    EXPECT_EQ(clock.nowMicros() - start, 1500000);
    clock.setNowMicros(start - 3600000000LL);
    // Setting the wall clock back an hour leaves the monotonic reading alone: it moved only by the
    // 1500 ms advanced.
    EXPECT_EQ(clock.monotonicMs(), 1000000 + 1500);
}

TEST_F(ClockTest, SleepResumesAfterTheFakeDelay) {
    bool done = false;
    // The lambda must outlive its coroutine, which reads its captures.
    auto body = [&]() -> QCoro::Task<> {
        co_await core::sleep(250);
        done = true;
    };
    // A QCoro task starts at once and runs to its first suspension, so the sleep is counting
    // before the clock moves.
    auto task = body();
    clock.advance(249);
    EXPECT_FALSE(done);
    clock.advance(1);
    EXPECT_TRUE(done);
}

TEST_F(ClockTest, WithTimeoutAbandonsWithoutCancelling) {
    bool innerFinished = false;
    auto slow = [&]() -> QCoro::Task<int> {
        co_await core::sleep(5000);
        innerFinished = true;
        co_return 7;
    };
    EXPECT_THROW(test::runTask(core::withTimeout(slow(), 1000), &clock), core::TimeoutError);
    EXPECT_FALSE(innerFinished);
    // The timeout came after 1000 of the 5000 ms, so this is more than the sleep still needs.
    clock.advance(5000);
    EXPECT_TRUE(innerFinished);  // the abandoned task ran on to its end
    EXPECT_EQ(test::runTask(core::withTimeout(slow(), 6000), &clock), 7);
}

TEST_F(ClockTest, WithTimeoutPassesFailuresThrough) {
    auto failing = []() -> QCoro::Task<int> {
        co_await core::sleep(10);
        throw std::runtime_error("boom");
    };
    EXPECT_THROW(test::runTask(core::withTimeout(failing(), 1000), &clock), std::runtime_error);
}

TEST_F(ClockTest, AsyncMutexServesWaitersFirstComeFirstServed) {
    core::AsyncMutex mutex;
    std::vector<int> order;
    auto worker = [&](int id, qint64 hold) -> QCoro::Task<> {
        auto guard = co_await mutex.lock();
        // The id marks getting the lock and its negative the last step before the guard lets go,
        // so overlapping holders would show as 1, 2, -1.
        order.push_back(id);
        co_await core::sleep(hold);
        order.push_back(-id);
    };
    auto t1 = worker(1, 100);
    auto t2 = worker(2, 10);
    auto t3 = worker(3, 10);
    // The first worker took the free lock as it was called, so only the other two wait. The holds
    // add up to 100 + 10 + 10 = 120 ms, within the 200 below.
    EXPECT_EQ(mutex.waiting(), 2);
    clock.advance(200);
    EXPECT_EQ(order, (std::vector<int>{1, -1, 2, -2, 3, -3}));
    EXPECT_FALSE(mutex.isLocked());
}

TEST_F(ClockTest, AsyncMutexIsFreedWhenTheHolderThrows) {
    core::AsyncMutex mutex;
    auto thrower = [&]() -> QCoro::Task<> {
        // The guard's destructor frees the lock while the exception unwinds the coroutine.
        auto guard = co_await mutex.lock();
        co_await core::sleep(5);
        throw std::runtime_error("x");
    };
    EXPECT_THROW(test::runTask(thrower(), &clock), std::runtime_error);
    EXPECT_FALSE(mutex.isLocked());
}

TEST_F(ClockTest, SingleFlightSharesOneRunAndItsFailure) {
    core::SingleFlight<int> flight;
    int runs = 0;
    auto op = [&]() -> QCoro::Task<int> {
        ++runs;
        co_await core::sleep(50);
        co_return runs * 10;
    };
    std::vector<int> results;
    auto caller = [&]() -> QCoro::Task<> { results.push_back(co_await flight.run(op)); };
    auto a = caller();
    auto b = caller();
    clock.advance(60);
    EXPECT_EQ(runs, 1);
    // Both callers get the 10 of the one run; a second run would have brought in a 20.
    EXPECT_EQ(results, (std::vector<int>{10, 10}));
    EXPECT_FALSE(flight.running());

    auto failing = [&]() -> QCoro::Task<int> {
        co_await core::sleep(5);
        throw std::runtime_error("nope");
    };
    EXPECT_THROW(test::runTask(flight.run(failing), &clock), std::runtime_error);
    EXPECT_EQ(test::runTask(flight.run(op), &clock), 20);  // a failure does not stick
}

// What a thread keeps is dropped at its end, after its event loop is gone: a timer let go
// then is deleted with what it holds, not left to a deferred delete that never comes.
TEST(SystemClockTimers, ATimerLetGoAtItsThreadsEndIsDeletedWithWhatItHolds) {
    // Dropped after the thread's loop, when the thread's storage goes; tells the test when.
    struct Kept {
        core::TimerHandle timer;
        std::promise<void> dropped;
        ~Kept() {
            // The timer must go first: the test looks at the held value as soon as the promise is
            // set.
            timer = core::TimerHandle();
            dropped.set_value();
        }
    };
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = held;
    std::future<void> dropped;
    // The token moves from the test into the thread function and on into the timer's callback.
    // That callback is then its only owner, so the weak pointer expires only when the callback is
    // destroyed.
    std::unique_ptr<QThread> thread(QThread::create([held = std::move(held), &dropped]() mutable {
        thread_local Kept kept;
        dropped = kept.dropped.get_future();
        kept.timer = core::SystemClock().singleShot(60000, [token = std::move(held)] { ++*token; });
    }));
    thread->start();
    ASSERT_TRUE(thread->wait());
    // The promise tells when the timer has been let go, whatever the order between the thread's
    // end as wait() sees it and the release of its storage.
    dropped.wait();
    EXPECT_TRUE(watch.expired());
}

TEST(Backoff, DoublesCapsAndJitters) {
    struct Case { int attempt; double r; qint64 expected; };
    // The delay doubles from 500 per attempt up to 8000; half of it is fixed and r scales the
    // rest. Attempt 2 gives 2000, so an r of 0.5 makes 1000 + 500 = 1500. An r just under 1 rounds
    // up to the full delay.
    for (auto c : {Case{0, 0.0, 250}, Case{0, 0.999999, 500}, Case{2, 0.5, 1500}, Case{10, 1.0 - 1e-9, 8000},
                   Case{10, 0.0, 4000}}) {
        EXPECT_EQ(core::jitteredBackoffMs(c.attempt, 500, 8000, 0.5, c.r), c.expected) << c.attempt << " " << c.r;
    }
    for (int i = 0; i < 100; ++i) {
        // Without r the function picks its own; attempt 3 has a full delay of 4000, so results lie
        // from 2000 to 4000.
        qint64 v = core::jitteredBackoffMs(3, 500, 8000, 0.5);
        EXPECT_GE(v, 2000);
        EXPECT_LE(v, 4000);
    }
}

TEST_F(ClockTest, StartReportsWhatEscapesAnUnawaitedTask) {
    QString seenLabel, seenError;
    core::setEscapeReporter([&](const QString& l, const QString& e) { seenLabel = l; seenError = e; });
    auto escaping = []() -> QCoro::Task<> {
        co_await core::sleep(1);
        throw std::runtime_error("escaped");
    };
    core::start(escaping(), QStringLiteral("bg job"));
    clock.advance(1);
    // The reporter refers to locals of this test, so it is taken out before they go.
    core::setEscapeReporter(nullptr);
    EXPECT_EQ(seenLabel, "bg job");
    EXPECT_EQ(seenError, "escaped");
}

TEST(SystemClockTest, WallTimeNeverStepsBackBetweenReadings) {
    // Many readings across a few milliseconds: each must be at least the one before, and
    // the microseconds must agree with the millisecond reading of the same clock.
    core::SystemClock system;
    qint64 previous = system.nowMicros();
    int backward = 0;
    for (int i = 0; i < 200000; ++i) {
        const qint64 now = system.nowMicros();
        if (now < previous) ++backward;
        previous = now;
    }
    EXPECT_EQ(backward, 0);
    const qint64 wallMs = QDateTime::currentMSecsSinceEpoch();
    // The two clocks are read one after the other, so up to 50 ms are allowed between them.
    EXPECT_LE(std::abs(system.nowMs() - wallMs), 50);
}
