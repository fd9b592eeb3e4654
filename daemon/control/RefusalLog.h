#pragma once
// The log of refused control connections. A burst of them (a stranger's script in a loop)
// must not flood the log: the first refusal is logged as it happens, the ones after it are
// counted and told in one line per period until a period passes without any.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qv {

class RefusalLog {
  public:
    // `executor` must be a strand: every call and the timer run on it.
    RefusalLog(boost::asio::any_io_executor executor, std::chrono::milliseconds period);

    // One refused connection, logged as "🚨 Control connection refused" followed by
    // `detail` (": why" or " for uid ...").
    void refused(std::string detail);
    // Logs what has been counted and not yet told (the server is closing).
    void flush();

  private:
    void startPeriod();
    // Answers whether there was a count to tell.
    bool tellCount();

    boost::asio::steady_timer timer_;
    std::chrono::milliseconds period_;
    bool inPeriod_ = false;
    std::uint64_t counted_ = 0;
    std::string lastDetail_;
};

}  // namespace qv
