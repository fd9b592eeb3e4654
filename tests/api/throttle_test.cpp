#include "daemon/api/QVThrottleManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ManualScheduler.h"

using namespace std::chrono_literals;
using qv::QVThrottleManager;

namespace {

class ThrottleTest : public ::testing::Test {
  protected:
    void SetUp() override { qv::setMainScheduler(&scheduler); }
    void TearDown() override {
        // Let whatever a failed test left pending run out, so the process-wide map is clean.
        scheduler.advance(1h);
        qv::setMainScheduler(nullptr);
    }

    // Milliseconds of (manual) monotonic time since the test began.
    long long elapsedMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(scheduler.monotonicNow() -
                                                                     start)
            .count();
    }

    qv::ManualScheduler scheduler;
    std::chrono::steady_clock::time_point start = scheduler.monotonicNow();
};

// Of a burst closer together than the delay only the last block runs, one delay after it.
TEST_F(ThrottleTest, BurstRunsOnlyTheLastBlockOneDelayAfterIt) {
    std::vector<std::pair<int, long long>> ran;  // block number, when it ran
    for (int i = 1; i <= 3; ++i) {
        QVThrottleManager::runBlock([&, i] { ran.emplace_back(i, elapsedMs()); }, "burst", 1.0);
        if (i < 3) scheduler.advance(200ms);
    }
    EXPECT_EQ(QVThrottleManager::mappingsDictionary().count("burst"), 1u);

    scheduler.advance(999ms);
    EXPECT_TRUE(ran.empty()) << "ran before the delay after the last call had passed";
    scheduler.advance(1ms);
    scheduler.advance(5s);
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0], std::make_pair(3, 1400LL));
    EXPECT_EQ(QVThrottleManager::mappingsDictionary().count("burst"), 0u);
    EXPECT_EQ(scheduler.timerCount(), 0u) << "a superseded timer was left armed";
}

// Each call sets its own delay: a later, shorter one shortens the wait.
TEST_F(ThrottleTest, LaterShorterDelayShortensTheWait) {
    std::vector<long long> ranAt;
    QVThrottleManager::runBlock([&] { ranAt.push_back(-1); }, "shorten", 10.0);
    scheduler.advance(1s);
    QVThrottleManager::runBlock([&] { ranAt.push_back(elapsedMs()); }, "shorten", 0.5);
    scheduler.advance(20s);
    EXPECT_EQ(ranAt, (std::vector<long long>{1500}));
}

TEST_F(ThrottleTest, DifferentIdentifiersDoNotAffectEachOther) {
    std::vector<std::string> ran;
    QVThrottleManager::runBlock([&] { ran.push_back("a"); }, "id-a", 1.0);
    scheduler.advance(500ms);
    QVThrottleManager::runBlock([&] { ran.push_back("b"); }, "id-b", 1.0);
    scheduler.advance(3s);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
}

// A delay of 0 or less is due at once: the block runs on the next turn, with no time passing.
TEST_F(ThrottleTest, NonPositiveDelayRunsOnTheNextTurn) {
    for (double delay : {0.0, -1.0, -1e300}) {
        SCOPED_TRACE(delay);
        int runs = 0;
        QVThrottleManager::runBlock([&] { ++runs; }, "now", delay);
        EXPECT_EQ(runs, 0) << "ran inside the call instead of on the queue";
        scheduler.runPending();
        EXPECT_EQ(runs, 1);
        EXPECT_TRUE(QVThrottleManager::mappingsDictionary().empty());
    }
}

// Delays too large or not a number must not overflow the deadline into the past.
TEST_F(ThrottleTest, HugeDelayStaysPending) {
    int runs = 0;
    QVThrottleManager::runBlock([&] { ++runs; }, "huge", 1e300);
    scheduler.advance(24h * 365);
    EXPECT_EQ(runs, 0);
    QVThrottleManager::runBlock([&] { ++runs; }, "huge", 0.0);  // supersede it so it ends
    scheduler.runPending();
    EXPECT_EQ(runs, 1);
}

// A block that throttles its own identifier again arms a new run, and the ending timer
// must not remove that newer entry.
TEST_F(ThrottleTest, BlockThatRearmsItsOwnIdentifierIsNotLost) {
    std::vector<long long> ranAt;
    std::function<void()> block = [&] {
        ranAt.push_back(elapsedMs());
        if (ranAt.size() == 1) QVThrottleManager::runBlock(block, "rearm", 2.0);
    };
    QVThrottleManager::runBlock(block, "rearm", 1.0);
    scheduler.advance(1s);
    ASSERT_EQ(ranAt.size(), 1u);
    EXPECT_EQ(QVThrottleManager::mappingsDictionary().count("rearm"), 1u)
        << "the re-armed entry was removed by the timer that just fired";

    // The re-armed entry still throttles: a further call replaces it instead of adding a run.
    scheduler.advance(1s);
    QVThrottleManager::runBlock(block, "rearm", 2.0);
    scheduler.advance(10s);
    EXPECT_EQ(ranAt, (std::vector<long long>{1000, 4000}));
    EXPECT_TRUE(QVThrottleManager::mappingsDictionary().empty());
}

// Callers on many threads at once: the map stays whole, and of one identifier's burst exactly
// one block runs, with every superseded timer cancelled.
TEST_F(ThrottleTest, ConcurrentCallersLeaveOneRunPerIdentifier) {
    constexpr int kThreads = 8;
    constexpr int kCallsPerThread = 200;
    std::atomic<int> sharedRuns{0};
    std::atomic<int> ownRuns{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCallsPerThread; ++i) {
                QVThrottleManager::runBlock([&] { ++sharedRuns; }, "shared", 1.0);
                QVThrottleManager::runBlock([&] { ++ownRuns; }, "own-" + std::to_string(t), 1.0);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(QVThrottleManager::mappingsDictionary().size(),
              static_cast<std::size_t>(kThreads + 1));
    EXPECT_EQ(scheduler.timerCount(), static_cast<std::size_t>(kThreads + 1));
    scheduler.advance(2s);
    EXPECT_EQ(sharedRuns, 1);
    EXPECT_EQ(ownRuns, kThreads);
    EXPECT_TRUE(QVThrottleManager::mappingsDictionary().empty());
}

}  // namespace
