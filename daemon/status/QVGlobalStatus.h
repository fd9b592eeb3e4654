#pragma once
// The daemon-wide status code.

#include <atomic>
#include <cstdint>

#include "daemon/status/QVGlobalStatusHelper.h"
#include "daemon/status/QVStatusModel.h"
#include "daemon/sync/QVSyncSettings.h"

namespace qv {

class QVOperationQueues;

class QVGlobalStatus {
  public:
    // The daemon's, over the real edges.
    static QVGlobalStatus& sharedManager();
    // Reports through `api`; reads the caching switch and the volume from `settings`.
    QVGlobalStatus(QVApiExecutor& api, QVSyncSettings& settings);

    // A check every 120 s on the main queue's scheduler.
    void startStatusTimer();
    void checkQueueStatus();
    // Answers the code and sets it to 0, in one atomic exchange.
    std::int64_t reportStatus();
    std::int64_t status() const { return status_.load(); }
    void setStatus(std::int64_t code) { status_.store(code); }
    // Reports the current code; on success the code becomes 0, on failure `code` is stored.
    void checkUpdateRequired(std::int64_t code);

    QVGlobalStatusHelper& statusHelper() { return statusHelper_; }
    QVStatusModel& statusModel() { return statusModel_; }

  private:
    std::atomic<std::int64_t> status_{0};
    QVGlobalStatusHelper statusHelper_;
    QVSyncSettings& settings_;
    QVOperationQueues& operationQueues_;
    QVStatusModel statusModel_;
};

}  // namespace qv
