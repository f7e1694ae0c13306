/*
 * Checks, row by row, which connection kinds SystemConnectivity::kindsFor gives for a reachability
 * and a transport medium, both handed over as plain ints.
 */
#include "platform/connectivity.h"

#include <QNetworkInformation>

#include <gtest/gtest.h>

using namespace velm;
using R = QNetworkInformation::Reachability;
using M = QNetworkInformation::TransportMedium;

TEST(SystemConnectivity, MapsReachabilityAndMediumToConnectionKinds) {
    struct Case {
        R reachability;
        M medium;
        QStringList kinds;
    };
    const Case cases[] = {
        {R::Unknown, M::WiFi, {}},  // the platform cannot tell: counts as online
        {R::Disconnected, M::Ethernet, {"none"}},
        {R::Online, M::Ethernet, {"ethernet"}},
        {R::Online, M::WiFi, {"wifi"}},
        {R::Site, M::Cellular, {"mobile"}},
        {R::Local, M::Bluetooth, {"bluetooth"}},
        {R::Online, M::Unknown, {"other"}},
    };
    for (const auto& c : cases) {
        // Packs both enum values into one number, reachability in the tens and medium in the
        // units: Online (4) over WiFi (3) fails as 43.
        SCOPED_TRACE(int(c.reachability) * 10 + int(c.medium));
        EXPECT_EQ(platform::SystemConnectivity::kindsFor(int(c.reachability), int(c.medium)), c.kinds);
    }
}
