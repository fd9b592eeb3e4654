#pragma once
// Sends the check-in at start and then every hour.

#include "daemon/status/QVDeviceModel.h"
#include "platform/Scheduler.h"

namespace qv {

class QVDeviceManager {
  public:
    explicit QVDeviceManager(QVCheckInContext context = {});
    ~QVDeviceManager();  // stops the hourly timer
    QVDeviceManager(const QVDeviceManager&) = delete;
    QVDeviceManager& operator=(const QVDeviceManager&) = delete;

    // A repeating 3600-second timer on the main queue, then one check-in at once.
    void start();
    // One check-in; its outcome is not acted upon.
    void sendUpdate();

  private:
    QVCheckInContext context_;
    Scheduler::TimerId timer_ = 0;
};

}  // namespace qv
