/*
 * Moves an OfflineIndicator through losses and returns of a reachability flag under a fake clock,
 * so its three-second delay is checked to the millisecond.
 */
#include "velm_rodavuz/widgets/offline_indicator.h"

#include "tests/support/fake_clock.h"
#include "velm_chat/services/network/network_health.h"

#include <gtest/gtest.h>

namespace velm::app {
namespace {

class OfflineIndicatorTest : public ::testing::Test {
protected:
    test::FakeClockScope clock;
    chat::ReachabilityFlag flag;
};

TEST_F(OfflineIndicatorTest, ShowsOnlyAfterThreeSecondsUnreachableAndHidesAtOnce) {
    OfflineIndicator icon(&flag);
    flag.set(false);
    clock.clock.advance(2000);
    flag.set(true);
    // Going well past 3000 ms would fire a show left over from the loss, so staying hidden proves
    // that the return cancelled it.
    clock.clock.advance(5000);
    EXPECT_FALSE(icon.visible()) << "a loss under 3 s never shows";

    flag.set(false);
    clock.clock.advance(2999);
    EXPECT_FALSE(icon.visible());
    clock.clock.advance(1);
    EXPECT_TRUE(icon.visible());
    flag.set(true);
    EXPECT_FALSE(icon.visible());
}

TEST_F(OfflineIndicatorTest, UnreachableAtCreationSchedulesTheShow) {
    // Lost before the indicator exists, so it has to read the flag when it is built.
    flag.set(false);
    OfflineIndicator icon(&flag);
    clock.clock.advance(3000);
    EXPECT_TRUE(icon.visible());
    EXPECT_EQ(icon.tooltip(), QStringLiteral("No connection"));
}

}  // namespace
}  // namespace velm::app
