/*
 * Drives the static SyncCoordinator with passes that end only when a test says so, and checks who
 * starts a pass, who joins it and what each caller gets back. A request runs its operation, which
 * opens a gate; completing the gate and flushing the clock lets the result travel to the waiting
 * callers. The coordinator's state is shared by the whole process and mirrored in the preferences
 * sync_in_progress and sync_started_at, so both are checked. Timeouts and intervals run on a fake
 * clock.
 */
#include "velm_chat/services/sync/sync_coordinator.h"

#include "core/completer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

using namespace velm;
using chat::SyncCoordinator;

namespace {

using Gate = std::shared_ptr<core::Completer<bool>>;

// The gate is taken by value, so the coroutine frame shares ownership and the completer stays
// alive for as long as the pass waits on it.
QCoro::Task<bool> waitGate(Gate gate) {
    const bool result = co_await gate->wait();
    co_return result;
}

// Has three states: still open, answered with a value, or ended by an exception.
struct Outcome {
    std::optional<bool> value;
    bool threw = false;
    bool done() const { return value || threw; }
};

QCoro::Task<> capture(QCoro::Task<bool> task, std::shared_ptr<Outcome> out) {
    try {
        out->value = co_await std::move(task);
    } catch (...) {
        out->threw = true;
    }
}

// Passes that stay open until the test answers them, each counted as it starts.
class CoordinatorTest : public ::testing::Test {
protected:
    // The coordinator is static and would carry a running pass or its last finish time into the
    // next test, so it is reset on both sides.
    CoordinatorTest() { SyncCoordinator::reset(); }
    ~CoordinatorTest() override { SyncCoordinator::reset(); }

    // A gate is added when the operation runs, not when it is requested. gates.size() therefore
    // counts started passes, and a request that only joins leaves it unchanged.
    SyncCoordinator::Operation heldPass() {
        return [this]() {
            gates.push_back(std::make_shared<core::Completer<bool>>());
            return waitGate(gates.back());
        };
    }
    // Flushes before returning, so by then the request has started a pass, joined one or been
    // answered at once.
    std::shared_ptr<Outcome> request(SyncCoordinator::Operation op, std::optional<qint64> minInterval = std::nullopt) {
        auto out = std::make_shared<Outcome>();
        tasks.push_back(capture(SyncCoordinator::requestSync(std::move(op), minInterval), out));
        clock.clock.flush();
        return out;
    }
    // Keeps a flag that was never written apart from one stored as false.
    std::optional<bool> flag() {
        const auto v = prefs.sync.value("sync_in_progress");
        return v ? std::optional<bool>(v->toBool()) : std::nullopt;
    }
    bool startedAtStored() { return prefs.sync.value("sync_started_at").has_value(); }

    test::TempDir dirs;
    test::FakeClockScope clock;
    test::PreferencesScope prefs;
    test::LogCapture logs;
    std::vector<Gate> gates;
    std::vector<QCoro::Task<>> tasks;
};

TEST_F(CoordinatorTest, RequestsDuringAPassJoinItAndShareItsResult) {
    // Left over from a notification; the successful pass below is expected to remove it.
    prefs.sync.setValue("pending_notification_trigger", "conv-1");
    auto first = request(heldPass());
    ASSERT_EQ(gates.size(), 1u);
    EXPECT_TRUE(SyncCoordinator::isSyncing());
    EXPECT_EQ(flag(), true);
    EXPECT_TRUE(startedAtStored());

    clock.clock.advance(3000);
    auto second = request(heldPass());
    auto third = request(heldPass());
    EXPECT_EQ(gates.size(), 1u) << "no second pass starts";

    gates[0]->complete(true);
    clock.clock.flush();
    for (const auto& out : {first, second, third}) EXPECT_EQ(out->value, true);
    EXPECT_FALSE(SyncCoordinator::isSyncing());
    EXPECT_EQ(flag(), false);
    EXPECT_FALSE(startedAtStored());
    EXPECT_FALSE(prefs.sync.value("pending_notification_trigger"));

    // A failing pass: its caller gets the error, the joined caller false, and the
    // coordinator is idle again.
    auto broken = request(heldPass());
    auto joined = request(heldPass());
    gates.back()->fail(std::make_exception_ptr(std::runtime_error("page query failed")));
    clock.clock.flush();
    EXPECT_TRUE(broken->threw);
    EXPECT_EQ(joined->value, false);
    EXPECT_FALSE(SyncCoordinator::isSyncing());
    EXPECT_EQ(flag(), false);
}

TEST_F(CoordinatorTest, AMinimumIntervalDebouncesOnlyAfterAFinishedPass) {
    auto early = request(heldPass(), 15000);
    ASSERT_EQ(gates.size(), 1u) << "no pass finished yet: nothing to debounce against";
    // A pass that ends with false still counts as finished, so the interval runs from here: 1000
    // ms later a request with 15000 ms is answered true without starting anything.
    gates[0]->complete(false);
    clock.clock.flush();
    EXPECT_EQ(early->value, false);

    clock.clock.advance(1000);
    auto debounced = request(heldPass(), 15000);
    EXPECT_EQ(debounced->value, true);
    EXPECT_EQ(gates.size(), 1u);

    auto plain = request(heldPass());
    EXPECT_EQ(gates.size(), 2u) << "a request without an interval always runs";
    gates[1]->complete(true);
    clock.clock.flush();

    // Exactly 15000 ms after the last finished pass the interval no longer holds the request back.
    clock.clock.advance(15000);
    request(heldPass(), 15000);
    EXPECT_EQ(gates.size(), 3u);
    gates[2]->complete(true);
    clock.clock.flush();
}

TEST_F(CoordinatorTest, APassIsGivenUpAfter55Seconds) {
    auto stuck = request(heldPass());
    clock.clock.advance(30000);
    auto waiter = request(heldPass());
    // 30000 + 24990 = 54990 ms, just short of the limit; the next 10 ms reach 55000. The waiter
    // joined at 30 s and so waits only 25 s.
    clock.clock.advance(24990);
    EXPECT_FALSE(stuck->done());
    clock.clock.advance(10);
    EXPECT_EQ(stuck->value, false);
    EXPECT_EQ(waiter->value, false) << "the joined caller does not wait longer than the pass";
    EXPECT_TRUE(logs.contains("SYNC COORDINATOR: Timed out after 55s"));
    EXPECT_FALSE(SyncCoordinator::isSyncing());
    EXPECT_EQ(flag(), false);

    // The abandoned operation ends later; nothing of it reaches the next pass.
    auto next = request(heldPass());
    // The operation cannot be cancelled, so its gate is still there and ends late, while the pass
    // behind gates[1] is running.
    gates[0]->complete(true);
    clock.clock.flush();
    EXPECT_TRUE(SyncCoordinator::isSyncing());
    EXPECT_FALSE(next->done());
    gates[1]->complete(false);
    clock.clock.flush();
    EXPECT_EQ(next->value, false);
}

TEST_F(CoordinatorTest, AStalePassIsResetAndItsLateEndLeavesTheNewPassAlone) {
    auto stale = request(heldPass());
    auto staleWaiter = request(heldPass());
    // The machine slept: the wall clock moved on, no timer fired.
    clock.clock.setNowMicros(clock.clock.nowMicros() + 130'000'000LL);
    auto fresh = request(heldPass());
    ASSERT_EQ(gates.size(), 2u);
    EXPECT_TRUE(logs.contains("SYNC COORDINATOR: Stale sync detected (130s) — force resetting"));
    // The reset answers joined callers with false at once, while the request that started the
    // stale pass stays open until its own gate completes.
    EXPECT_EQ(staleWaiter->value, false);

    auto freshWaiter = request(heldPass());
    gates[0]->complete(true);
    clock.clock.flush();
    EXPECT_EQ(stale->value, true) << "the stale request still answers its own pass";
    EXPECT_FALSE(freshWaiter->done()) << "the late end completes only its own pass";
    EXPECT_TRUE(SyncCoordinator::isSyncing());
    // The late end must not clear the stored flag either, since it now belongs to the new pass.
    EXPECT_EQ(flag(), true);

    gates[1]->complete(true);
    clock.clock.flush();
    EXPECT_EQ(fresh->value, true);
    EXPECT_EQ(freshWaiter->value, true);
    EXPECT_FALSE(SyncCoordinator::isSyncing());
    EXPECT_EQ(flag(), false);
}

}  // namespace
