/*
 * Checks which lists a refetcher hands on when its reads answer in a different order from the one
 * they started in. Each trigger starts a numbered read that sleeps on the fake clock, so the
 * delays and the clock advances fix the arrival order. Delivered numbers collect in a Reads object
 * captured by reference, which must outlive the refetcher.
 */
#include "velm_rodavuz/screens/chat/ordered_refetch.h"

#include "core/clock.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

using namespace velm;
using namespace velm::app;

namespace {

// Each read answers after its own delay with the list as it was when the read started: the
// read's number, or a failure where its delay is negative.
struct Reads {
    std::vector<qint64> delays = {};
    int started = 0;
    QList<int> delivered = {};
};

// Parameters are by value so the coroutine keeps its own copies across the sleep, after the
// calling lambda has returned.
QCoro::Task<QJsonArray> answerLater(int number, qint64 delayMs) {
    const qint64 wait = std::abs(delayMs);
    co_await core::sleep(wait);
    // Thrown after the wait, so -200 fails at 200, not at the trigger.
    if (delayMs < 0) throw std::runtime_error("connection reset");
    co_return QJsonArray{QJsonObject{{"read", number}}};
}

std::unique_ptr<OrderedRefetch> following(Reads& reads) {
    return std::make_unique<OrderedRefetch>(
        QStringLiteral("participants"),
        [&reads]() {
            const int number = ++reads.started;
            return answerLater(number, reads.delays.at(number - 1));
        },
        [&reads](const QJsonArray& rows) { reads.delivered << rows.first().toObject().value("read").toInt(); });
}

}  // namespace

TEST(OrderedRefetch, AnAnswerOlderThanOneHandedOnIsDropped) {
    struct Case {
        const char* name;
        std::vector<qint64> delays;
        QList<int> delivered;
    };
    // In the third case read 3 lands at 200, so read 2, landing at 400, is older and dropped. In
    // the last, read 3 fails at 200 and read 2 stands from 100; read 1 at 300 is dropped.
    const std::vector<Case> cases = {
        {"in order", {100, 200, 300}, {1, 2, 3}},
        {"the newest answers first", {300, 200, 100}, {3}},
        {"a removal answered after its re-invitation", {100, 400, 200}, {1, 3}},
        {"the newest read failed: the best known list stands", {300, 100, -200}, {2}},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        test::LogCapture logs;
        test::FakeClockScope time;
        Reads reads{c.delays};
        auto refetch = following(reads);
        for (size_t i = 0; i < c.delays.size(); ++i) refetch->trigger();
        time.clock.advance(1000);
        EXPECT_EQ(reads.delivered, c.delivered) << c.name;
    }
}

TEST(OrderedRefetch, NothingIsHandedOnOnceStoppedAndAFailureIsLogged) {
    test::TempDir dir;
    test::LogCapture logs;
    test::FakeClockScope time;
    Reads reads{{-100, 200, 300}};
    auto refetch = following(reads);
    refetch->trigger();
    refetch->trigger();
    time.clock.advance(250);
    EXPECT_EQ(reads.delivered, QList<int>{2});
    EXPECT_TRUE(logs.contains("chat: read participants skipped: connection reset"));
    // Read 3 is in flight when stop() comes; due at 550, it is well covered by the advance to
    // 1250.
    refetch->trigger();
    refetch->stop();
    refetch->trigger();
    time.clock.advance(1000);
    EXPECT_EQ(reads.delivered, QList<int>{2});
    EXPECT_EQ(reads.started, 3) << "no read starts once stopped";
}
