#pragma once
// The daemon-wide status code.

#include <atomic>
#include <cstdint>

namespace qv {

class QVGlobalStatus {
public:
    static QVGlobalStatus& sharedManager();

    // A check every 120 s on the main queue's scheduler.
    void startStatusTimer();
    void checkQueueStatus();
    // Answers the code and sets it to 0, in one atomic exchange.
    std::int64_t reportStatus();
    std::int64_t status() const { return status_.load(); }
    void setStatus(std::int64_t code) { status_.store(code); }
    void checkUpdateRequired(std::int64_t code);

private:
    QVGlobalStatus() = default;
    std::atomic<std::int64_t> status_{0};
};

}  // namespace qv
