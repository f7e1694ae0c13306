#include "platform/termination_signals.h"

#include "tests/support/event_wait.h"

#include <QList>

#include <gtest/gtest.h>

#include <csignal>

namespace velm::platform {
namespace {

// A signal that would end the process reaches the event loop instead, once per signal, and
// the process's own handling comes back when the object goes.
TEST(TerminationSignals, ASignalToEndTheProcessArrivesOnTheEventLoop) {
    QList<int> seen;
    {
        TerminationSignals handlers;
        QObject::connect(&handlers, &TerminationSignals::requested, [&seen](int n) { seen << n; });
        ASSERT_EQ(::raise(SIGTERM), 0);
        ASSERT_EQ(::raise(SIGHUP), 0);
        EXPECT_TRUE(test::waitUntil([&] { return seen.size() == 2; }, 5000));
        EXPECT_EQ(seen, (QList<int>{SIGTERM, SIGHUP}));
    }
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace velm::platform
