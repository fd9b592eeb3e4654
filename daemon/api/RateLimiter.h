#pragma once
// A token bucket for the bytes of all downloads together: transfers take what the rate has
// earned and wait while it is spent. A rate of 0 lets everything through.

#include <chrono>
#include <cstdint>

namespace qv::api {

class RateLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    // Bytes per second; 0 for no limit. Takes effect at once, for transfers already running.
    void setRate(std::int64_t bytesPerSecond, Clock::time_point now);
    std::int64_t rate() const { return rate_; }

    // Whether a transfer may take bytes now. The chunk it then takes may overdraw the bucket:
    // the debt is paid by waiting, so the average stays at the rate.
    bool mayReceive(Clock::time_point now);
    void received(std::size_t bytes);
    // How long until mayReceive answers true; zero when it does now.
    Clock::duration untilAvailable(Clock::time_point now);

  private:
    void refill(Clock::time_point now);

    std::int64_t rate_ = 0;
    double tokens_ = 0;  // bytes; negative while in debt
    Clock::time_point last_{};
};

}  // namespace qv::api
