/*
 * Checks that closing the window, or asking to exit, runs the shut-down once and ends in a single
 * exit with code 0, whether the shut-down finishes, throws or hangs. The handler receives the
 * shut-down and the exit as callbacks, so the tests count calls and collect exit codes while the
 * process lives on, and a fake clock moves the time limit along.
 */
#include "velm_rodavuz/main/window_close_handler.h"

#include "core/completer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace velm::app {
namespace {

class WindowCloseHandlerTest : public ::testing::Test {
protected:
    ~WindowCloseHandlerTest() override {
        // Let the hanging step end so that its frame is not left behind.
        hang->complete();
        test::drainEvents();
    }

    test::FakeClockScope clock;
    // Left open during the test that waits on it, which makes its shut-down hang; the destructor
    // completes it.
    std::shared_ptr<core::Completer<void>> hang = std::make_shared<core::Completer<void>>();
    int shutdowns = 0;
    std::vector<int> exits;
};

TEST_F(WindowCloseHandlerTest, ClosingTwiceWhileAStepHangsShutsDownOnceAndExitsWithin3Seconds) {
    auto shutdown = [this]() -> QCoro::Task<> {
        ++shutdowns;
        co_await hang->wait();
    };
    WindowCloseHandler handler(shutdown, [this](int code) { exits.push_back(code); });

    QCoro::Task<> first = handler.onWindowClose();
    clock.clock.advance(100);
    QCoro::Task<> second = handler.onWindowClose();
    EXPECT_EQ(shutdowns, 1);
    EXPECT_TRUE(handler.isClosing());

    // The clock stands at 100 ms, so this stops 100 ms short of the limit counted from the first
    // close, and the next step reaches it exactly. If the second close had restarted the limit, no
    // exit would have come yet.
    clock.clock.advance(WindowCloseHandler::kShutdownLimitMs - 200);
    EXPECT_TRUE(exits.empty());
    clock.clock.advance(100);
    EXPECT_EQ(exits, std::vector<int>{0});

    clock.clock.advance(10000);
    EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(WindowCloseHandlerTest, FailingShutDownStillExitsWithZeroAtOnce) {
    auto shutdown = [this]() -> QCoro::Task<> {
        ++shutdowns;
        throw std::runtime_error("database busy");
        // Not reached, but it makes the lambda a coroutine: the exception is then kept in the task
        // and appears when that is awaited, not at the call.
        co_return;
    };
    WindowCloseHandler handler(shutdown, [this](int code) { exits.push_back(code); });
    QCoro::Task<> closing = handler.onWindowClose();
    // The clock is flushed but not advanced, so the exit cannot have waited for the time limit.
    clock.clock.flush();
    EXPECT_EQ(exits, std::vector<int>{0});
}

// A termination signal takes the close's way out, says how the databases closed, and a
// close that follows it (or comes before it) runs nothing a second time.
TEST_F(WindowCloseHandlerTest, AnExitRequestShutsDownOnceAndSaysTheDatabasesClosed) {
    struct Case {
        const char* name;
        bool fails;
        const char* line;
    };
    for (const Case c : {Case{"clean", false, "EXIT: databases closed cleanly"},
                         Case{"failing", true, "EXIT: database close failed (database busy) — exiting anyway"}}) {
        SCOPED_TRACE(c.name);
        test::TempDir dirs;
        test::LogCapture logs;
        // The counters belong to the fixture and outlast one round of the loop, so each case
        // starts them afresh.
        shutdowns = 0;
        exits.clear();
        auto shutdown = [this, fails = c.fails]() -> QCoro::Task<> {
            ++shutdowns;
            if (fails) throw std::runtime_error("database busy");
            co_return;
        };
        WindowCloseHandler handler(shutdown, [this](int code) { exits.push_back(code); });
        QCoro::Task<> exiting = handler.onExitRequest();
        clock.clock.flush();
        QCoro::Task<> closing = handler.onWindowClose();
        clock.clock.flush();
        EXPECT_EQ(shutdowns, 1);
        EXPECT_EQ(exits, std::vector<int>{0});
        EXPECT_TRUE(logs.contains(c.line));
    }
}

}  // namespace
}  // namespace velm::app
