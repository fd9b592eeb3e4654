#include "platform/ManualScheduler.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/MainQueue.h"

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

// After a hold-up the timer goes on at its own beat; firings it missed are not made up.
TEST(RepeatingFiring, SkipsMissedFiringsKeepingTheBeat) {
    using std::chrono::steady_clock;
    const steady_clock::time_point t0{};
    struct Case {
        const char* name;
        steady_clock::duration ranAt;  // when the firing planned for t0 ran
        steady_clock::duration next;   // the answer, from t0
    };
    const Case cases[] = {
        {"on time", 0s, 10s},
        {"late within the interval", 4s, 10s},
        {"late by exactly one interval", 10s, 20s},
        {"held up for many intervals", 63s, 70s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv::nextRepeatingFiring(t0, 10s, t0 + c.ranAt), t0 + c.next) << c.name;
    }
}

// The main queue held up for a dozen intervals fires once, then waits for the next beat.
TEST(MainQueueTimer, HeldUpRepeatingTimerFiresOnceNotABurst) {
    auto& queue = qv::MainQueue::shared();
    std::vector<std::chrono::steady_clock::time_point> firings;
    auto id =
        queue.scheduleRepeating(50ms, [&] { firings.push_back(std::chrono::steady_clock::now()); });
    queue.post([] { std::this_thread::sleep_for(600ms); });
    ASSERT_TRUE(queue.runUntil([&] { return firings.size() >= 2; }, 10s));
    queue.cancel(id);
    // A burst would run the missed firings back to back.
    EXPECT_GE(firings[1] - firings[0], 25ms);
}

}  // namespace
