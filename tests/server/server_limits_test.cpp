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

// Connections and open files together stay within the limit, after the reserve; with this
// machine's kind of hard limit (20,000), 10,000 idle connections and 256 busy ones fit.
TEST(ServerLimits, BudgetsStayWithinTheLimit) {
    struct Case {
        std::size_t limit, connections, files;
    } cases[] = {
        {65536, 65536 - 768 - 4096, 4096},
        {20000, 20000 - 768 - 2404, 2404},
        {512, 512 - 256 - 32, 32},
        {64, 64 - 32 - 4, 4},
        {8, 8 - 4 - 1, 1},
        {0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(QVServerLimits::connectionBudget(c.limit), c.connections);
        EXPECT_EQ(QVServerLimits::fileBudget(c.limit), c.files);
        if (c.limit >= 8) {
            EXPECT_LE(c.connections + c.files + std::min<std::size_t>(768, c.limit / 2), c.limit);
        }
    }
    EXPECT_GE(QVServerLimits::connectionBudget(20000), 10256u);
}

}  // namespace
}  // namespace qv
