#pragma once
// Tells the service manager that the daemon is ready, that its main queue still turns
// (the watchdog keep-alive is sent from the main queue, so a hung main thread stops it),
// and what the cache is doing (a STATUS= line). Does nothing when not started by systemd.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/Scheduler.h"
#include "platform/ServiceNotify.h"

namespace qv {

class QVServiceStatus {
  public:
    // `statusText` is asked on the scheduler's thread each time the status is refreshed.
    QVServiceStatus(ServiceNotify notify, Scheduler& scheduler,
                    std::function<std::string()> statusText);

    // Sends READY=1 with the first status, then keeps the watchdog and the status going.
    void ready();

    // The status line for a global status code and the number of cached items.
    static std::string describe(std::int64_t code, std::int64_t cachedItems);

  private:
    void refreshStatus();

    ServiceNotify notify_;
    Scheduler& scheduler_;
    std::function<std::string()> statusText_;
    std::string lastStatus_;
};

}  // namespace qv
