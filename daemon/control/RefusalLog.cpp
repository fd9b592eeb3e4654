/*
 * Logs a first refusal at once and opens a period in which further ones only raise counted_ and
 * replace lastDetail_. The timer then prints the sum and opens another period or, with nothing
 * counted, ends the burst.
 */
#include "daemon/control/RefusalLog.h"

#include "platform/Log.h"

namespace qv {

RefusalLog::RefusalLog(boost::asio::any_io_executor executor, std::chrono::milliseconds period)
    : timer_(std::move(executor)), period_(period) {}

void RefusalLog::refused(std::string detail) {
    if (inPeriod_) {
        ++counted_;
        lastDetail_ = std::move(detail);
        return;
    }
    log("🚨 Control connection refused{}", detail);
    startPeriod();
}

void RefusalLog::flush() {
    timer_.cancel();
    inPeriod_ = false;
    tellCount();
}

void RefusalLog::startPeriod() {
    inPeriod_ = true;
    timer_.expires_after(period_);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        // A cancelled wait, from flush() or the timer's destruction, must leave here without
        // touching members that may be gone.
        if (ec) return;
        // While refusals go on, one line per period; a quiet period ends the burst.
        if (tellCount()) {
            startPeriod();
        } else {
            inPeriod_ = false;
        }
    });
}

bool RefusalLog::tellCount() {
    if (counted_ == 0) return false;
    log("🚨 {} more control connections refused, the last{}", counted_, lastDetail_);
    counted_ = 0;
    return true;
}

}  // namespace qv
