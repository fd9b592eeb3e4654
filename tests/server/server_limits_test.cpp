#include "daemon/server/QVServerLimits.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace qv {
namespace {

using std::chrono::milliseconds;

// The time-outs can be lowered (tests) or raised from the environment; text that is no
// positive number of seconds keeps the default.
TEST(ServerLimits, TimeOutsFromTheEnvironment) {
    struct Case {
        const char* text;
        milliseconds expected;
    } cases[] = {
        {"0.25", milliseconds(250)}, {"2", milliseconds(2000)},    {"0.0001", milliseconds(1)},
        {"", milliseconds(60000)},   {"abc", milliseconds(60000)}, {"-1", milliseconds(60000)},
        {"0", milliseconds(60000)},  {"5s", milliseconds(60000)},  {"inf", milliseconds(60000)},
    };
    for (const char* name : {"QV_REQUEST_TIMEOUT", "QV_IDLE_TIMEOUT", "QV_SEND_TIMEOUT"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name) + "=" + c.text);
            ::setenv(name, c.text, 1);
            QVServerLimits l = QVServerLimits::fromEnvironment();
            ::unsetenv(name);
            milliseconds got = std::string(name) == "QV_REQUEST_TIMEOUT" ? l.requestTimeout
                               : std::string(name) == "QV_IDLE_TIMEOUT"  ? l.idleTimeout
                                                                         : l.sendTimeout;
            EXPECT_EQ(got.count(), c.expected.count());
        }
    }
}

// The budget leaves the reserve to the daemon, and a small limit still gives devices some.
TEST(ServerLimits, BudgetLeavesAReserve) {
    EXPECT_EQ(QVServerLimits::connectionBudget(65536), (65536u - 256) / 2);
    EXPECT_EQ(QVServerLimits::connectionBudget(512), 128u);
    EXPECT_EQ(QVServerLimits::connectionBudget(64), 16u);
    EXPECT_EQ(QVServerLimits::connectionBudget(0), 1u);
}

}  // namespace
}  // namespace qv
