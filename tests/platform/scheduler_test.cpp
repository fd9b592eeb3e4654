#include "platform/ManualScheduler.h"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;

namespace {

// Repeating timers fire once per interval, at their own times, for as long as time advances.
TEST(ManualScheduler, RepeatingTimerFiresEveryInterval) {
    qv::ManualScheduler s;
    std::vector<std::int64_t> firedAt;
    auto start = s.monotonicNow();
    s.scheduleRepeating(120s, [&] {
        firedAt.push_back(
            std::chrono::duration_cast<std::chrono::seconds>(s.monotonicNow() - start).count());
    });
    s.advance(119s);
    EXPECT_TRUE(firedAt.empty());
    s.advance(1s);
    s.advance(360s);
    EXPECT_EQ(firedAt, (std::vector<std::int64_t>{120, 240, 360, 480}));
}

TEST(ManualScheduler, CancelledTimerNeverRuns) {
    qv::ManualScheduler s;
    int runs = 0;
    auto id = s.scheduleAfter(1s, [&] { ++runs; });
    s.cancel(id);
    s.advance(10s);
    EXPECT_EQ(runs, 0);
}

TEST(ManualScheduler, ZeroDelayRunsOnNextTurnAndPostsRunInOrder) {
    qv::ManualScheduler s;
    std::vector<int> order;
    s.post([&] { order.push_back(1); });
    s.scheduleAfter(0s, [&] { order.push_back(3); });
    s.post([&] { order.push_back(2); });
    EXPECT_EQ(s.runPending(), 3);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(ManualScheduler, TaskScheduledByATaskFiresAtItsOwnTime) {
    qv::ManualScheduler s;
    std::vector<std::int64_t> at;
    auto start = s.monotonicNow();
    auto stamp = [&] {
        at.push_back(
            std::chrono::duration_cast<std::chrono::seconds>(s.monotonicNow() - start).count());
    };
    s.scheduleAfter(5s, [&] {
        stamp();
        s.scheduleAfter(5s, stamp);
    });
    s.advance(30s);
    EXPECT_EQ(at, (std::vector<std::int64_t>{5, 10}));
}

}  // namespace
