#include "daemon/api/RateLimiter.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using qv::api::RateLimiter;

namespace {

const RateLimiter::Clock::time_point t0{};

TEST(RateLimiter, WithoutARateEverythingPasses) {
    RateLimiter limiter;
    limiter.setRate(0, t0);
    limiter.received(1 << 30);
    EXPECT_TRUE(limiter.mayReceive(t0));
    EXPECT_EQ(limiter.untilAvailable(t0), RateLimiter::Clock::duration::zero());
}

// Over a long stretch the bytes let through follow the rate, whatever the chunk sizes: a
// chunk taken on credit is paid for by waiting.
TEST(RateLimiter, BytesFollowTheRate) {
    for (std::size_t chunk : {1000u, 16384u, 300000u}) {
        RateLimiter limiter;
        limiter.setRate(100000, t0);  // 100 kB/s
        std::size_t taken = 0;
        auto now = t0;
        while (now < t0 + 10s) {
            if (limiter.mayReceive(now)) {
                limiter.received(chunk);
                taken += chunk;
            }
            now += limiter.mayReceive(now)
                       ? 0ms
                       : std::max<RateLimiter::Clock::duration>(limiter.untilAvailable(now), 1ms);
        }
        // Ten seconds' worth, give or take the burst and one chunk.
        EXPECT_GE(taken, 1000000u - 20000u) << chunk;
        EXPECT_LE(taken, 1000000u + 20000u + chunk) << chunk;
    }
}

TEST(RateLimiter, IdleTimeSavesOnlyAShortBurst) {
    RateLimiter limiter;
    limiter.setRate(1000000, t0);
    ASSERT_FALSE(limiter.mayReceive(t0));
    // An hour of nothing earns a tenth of a second, not an hour.
    EXPECT_TRUE(limiter.mayReceive(t0 + 1h));
    limiter.received(100001);
    EXPECT_FALSE(limiter.mayReceive(t0 + 1h));
}

TEST(RateLimiter, ANewRateTakesEffectAtOnceWithoutTheOldDebt) {
    RateLimiter limiter;
    limiter.setRate(1000, t0 + 1s);
    ASSERT_TRUE(limiter.mayReceive(t0 + 2s));
    limiter.received(1000000);  // a debt of about 1,000 s at this rate
    EXPECT_GT(limiter.untilAvailable(t0 + 2s), 900s);
    limiter.setRate(1000000, t0 + 2s);
    EXPECT_LE(limiter.untilAvailable(t0 + 2s), 1ms);
    limiter.setRate(0, t0 + 2s);
    EXPECT_TRUE(limiter.mayReceive(t0 + 2s));
}

}  // namespace
