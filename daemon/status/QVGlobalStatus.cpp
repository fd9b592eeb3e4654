#include "daemon/status/QVGlobalStatus.h"

#include <chrono>

#include "daemon/sync/QVOperationQueues.h"
#include "platform/Scheduler.h"

namespace qv {

namespace {

constexpr std::int64_t kVolumeUnusable = 7;

}  // namespace

QVGlobalStatus& QVGlobalStatus::sharedManager() {
    static auto* status = new QVGlobalStatus(QVApiExecutor::transport(), QVSyncSettings::real());
    return *status;
}

QVGlobalStatus::QVGlobalStatus(QVApiExecutor& api, QVSyncSettings& settings)
    : settings_(settings),
      operationQueues_(QVOperationQueues::sharedManager()),
      statusModel_(api) {}

void QVGlobalStatus::startStatusTimer() {
    mainScheduler().scheduleRepeating(std::chrono::seconds(120), [this] { checkQueueStatus(); });
}

void QVGlobalStatus::checkQueueStatus() {
    std::int64_t current = status_.load();
    statusHelper_.storeStatus(current);
    // An error code stays until reportStatus hands it out.
    if (statusHelper_.isError(current)) return;
    // Caching without a usable volume is an error for as long as it lasts, not only once.
    if (settings_.isEnabled() && settings_.cacheVolumeProblem()) {
        status_.compare_exchange_strong(current, kVolumeUnusable);
        return;
    }
    bool busy = operationQueues_.downloadQueue().operationCount() != 0 ||
                operationQueues_.removeQueue().operationCount() != 0;
    // A code set meanwhile from another thread (an error, or the report's 0) is not overwritten.
    status_.compare_exchange_strong(current, busy ? 1 : 2);
}

std::int64_t QVGlobalStatus::reportStatus() {
    return status_.exchange(0);
}

void QVGlobalStatus::checkUpdateRequired(std::int64_t code) {
    statusModel_.updateGlobalStatus(status(), [this, code](bool ok) {
        if (ok) {
            setStatus(0);
        } else {
            statusHelper_.storeStatus(code);
        }
    });
}

}  // namespace qv
