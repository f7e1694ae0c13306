/*
 * Drives the shared update queue with a fake clock to show when queued callbacks run. The first
 * update for a key opens a 16 ms window, and later ones for that key join it and run in the same
 * flush, in queue order. Because the queue is a single shared instance, each test must let its
 * timers run out before it ends.
 */
#include "velm_chat/utils/state_synchronization_utils.h"

#include "tests/support/fake_clock.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using namespace velm;
using chat::StateSynchronizationMixin;
using chat::StateSynchronizationUtils;

namespace {

class StateSyncTest : public ::testing::Test {
protected:
    // Leaves no flush pending for the next test.
    void TearDown() override { fake.clock.advance(1000); }

    // What has run once the clock moved on by ms.
    QStringList ranAfter(qint64 ms) {
        fake.clock.advance(ms);
        return ran;
    }

    void queue(const QString& key, const QString& label) {
        // The callback keeps a pointer to the fixture, so it has to run or be dropped before the
        // fixture is destroyed.
        sync.queueUpdate(key, [this, label] { ran << label; });
    }

    test::FakeClockScope fake;
    StateSynchronizationUtils& sync = StateSynchronizationUtils::instance();
    QStringList ran;
};

struct Notifier : StateSynchronizationMixin {};

}  // namespace

TEST_F(StateSyncTest, UpdatesWithinOneWindowRunOnceInOrderEvenWhenOneFails) {
    struct Step { qint64 advanceMs; const char* queue; QStringList ranAfter; };
    // Joining does not extend the window: "b" is queued at 10 ms and still runs at 16, only 6 ms
    // later.
    const Step steps[] = {
        {0, "a", {}},
        {5, "fail", {}},
        {5, "b", {}},
        {5, nullptr, {}},             // 15 ms after the first: still waiting
        {1, nullptr, {"a", "b"}},     // 16 ms: one flush, the failure skipped
        {100, nullptr, {"a", "b"}},   // nothing runs twice
    };
    for (const auto& s : steps) {
        fake.clock.advance(s.advanceMs);
        if (s.queue && QString(s.queue) == "fail") {
            sync.queueUpdate("playback_speed", [] { throw std::runtime_error("boom"); });
        } else if (s.queue) {
            queue("playback_speed", s.queue);
        }
        EXPECT_EQ(ran, s.ranAfter) << s.advanceMs;
    }
    EXPECT_EQ(fake.clock.pendingTimers(), 0);
}

TEST_F(StateSyncTest, NonStandardFailuresDoNotStopTheFlush) {
    queue("speed_refresh", "before");
    // An int is not a std::exception, so catching only that type would lose "after".
    sync.queueUpdate("speed_refresh", [] { throw 42; });
    queue("speed_refresh", "after");
    EXPECT_EQ(ranAfter(16), (QStringList{"before", "after"}));
}

TEST_F(StateSyncTest, KeysFlushIndependently) {
    queue("audio_playback", "p1");
    // The second key opens its window at 10 ms and is due at 26, while "p2" joins the first window
    // and runs at 16.
    fake.clock.advance(10);
    queue("audio_playback_reset", "r1");
    queue("audio_playback", "p2");
    EXPECT_EQ(ranAfter(6), (QStringList{"p1", "p2"}));
    EXPECT_EQ(ranAfter(9), (QStringList{"p1", "p2"}));
    EXPECT_EQ(ranAfter(1), (QStringList{"p1", "p2", "r1"}));
}

TEST_F(StateSyncTest, AnUpdateQueuedDuringAFlushWaitsForAFreshWindow) {
    sync.queueUpdate("k", [this] {
        ran << "first";
        // Queued at 16 ms, this is due at 32, so a callback that queues itself again cannot keep
        // one flush going.
        queue("k", "nested");
    });
    queue("k", "second");
    EXPECT_EQ(ranAfter(16), (QStringList{"first", "second"}));
    EXPECT_EQ(ranAfter(15), (QStringList{"first", "second"}));
    EXPECT_EQ(ranAfter(1), (QStringList{"first", "second", "nested"}));
}

TEST_F(StateSyncTest, MixinQueuesOnTheSharedInstanceAndDropsUpdatesOfADestroyedHolder) {
    auto kept = std::make_unique<Notifier>();
    auto gone = std::make_unique<Notifier>();
    kept->queueStateUpdate("k", [this] { ran << "kept"; });
    // The callback uses the fixture, not the holder, so only the holder's destruction can explain
    // why it never runs.
    gone->queueStateUpdate("k", [this] { ran << "gone"; });
    queue("k", "direct");
    gone.reset();
    EXPECT_EQ(ranAfter(16), (QStringList{"kept", "direct"}));
}
