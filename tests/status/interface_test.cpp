/*
 * Feeds route tables written as text to the parser that picks the default route's interface, and
 * reads the live address list once to find loopback there. The parser cases need no particular
 * network on the host.
 */
#include "platform/InterfaceAddresses.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// The rows of a case are appended to this header, so the parser must skip it, and an empty case is
// a table with no routes.
const char* kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// An expected nullopt means that no row qualifies as a default route.
struct RouteCase {
    const char* name;
    std::string rows;
    std::optional<std::string> expected;
};

// The default route is the up route with destination and mask 0; of several, the lowest metric.
TEST(DefaultRouteInterface, PicksTheUpDefaultRouteWithTheLowestMetric) {
    // The lowest bit of Flags marks a route as up: 0001 and 0003 have it, 0002 does not.
    const RouteCase cases[] = {
        {"one default among subnet routes",
         "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
         "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
         "eth0"},
        {"lower metric wins, whatever the order",
         "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
         "eth1\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "eth1"},
        {"a default route that is down is skipped",
         "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
         "eth2\t00000000\t010200C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n",
         "eth2"},
        {"destination 0 with a non-zero mask is not a default route",
         "eth0\t00000000\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n", std::nullopt},
        {"no routes", "", std::nullopt},
        {"garbage lines are ignored", "eth0 zz yy\n\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv::parseDefaultRouteInterface(kHeader + c.rows), c.expected);
    }
}

// The live list is readable here and names the loopback interface with its IPv4 address.
TEST(SystemInterfaceAddresses, ListsLoopback) {
    auto list = qv::systemInterfaceAddresses().addresses();
    // Stops here when the list could not be read, since the loop dereferences it.
    ASSERT_TRUE(list.has_value());
    bool sawLoopback = false;
    for (const auto& entry : *list)
        if (entry.interfaceName == "lo" && entry.ipv4 == "127.0.0.1") sawLoopback = true;
    EXPECT_TRUE(sawLoopback);
}

}  // namespace
