#include "daemon/api/RateLimiter.h"

#include <algorithm>

namespace qv::api {

namespace {

// What an idle bucket saves up: a short burst, not a second's worth at full speed.
constexpr double kBurstSeconds = 0.1;
constexpr double kMinBurstBytes = 16 * 1024;

}  // namespace

void RateLimiter::setRate(std::int64_t bytesPerSecond, Clock::time_point now) {
    refill(now);
    rate_ = std::max<std::int64_t>(0, bytesPerSecond);
    // A debt run up at a faster rate is not carried over to a slower one.
    tokens_ = std::max(tokens_, 0.0);
    last_ = now;
}

void RateLimiter::refill(Clock::time_point now) {
    if (rate_ == 0) {
        last_ = now;
        return;
    }
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    if (elapsed <= 0) return;
    const double burst = std::max(kMinBurstBytes, static_cast<double>(rate_) * kBurstSeconds);
    tokens_ = std::min(burst, tokens_ + static_cast<double>(rate_) * elapsed);
}

bool RateLimiter::mayReceive(Clock::time_point now) {
    if (rate_ == 0) return true;
    refill(now);
    return tokens_ > 0;
}

void RateLimiter::received(std::size_t bytes) {
    if (rate_ != 0) tokens_ -= static_cast<double>(bytes);
}

RateLimiter::Clock::duration RateLimiter::untilAvailable(Clock::time_point now) {
    if (mayReceive(now)) return Clock::duration::zero();
    // Just past the moment the debt is paid.
    const double seconds = (1.0 - tokens_) / static_cast<double>(rate_);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace qv::api
