#pragma once
// The check-in: tells the management API this cache server's local address and the
// total and free bytes of its cache volume.

#include <functional>
#include <string>

#include "daemon/api/QVApiExecutor.h"
#include "platform/InterfaceAddresses.h"

namespace qv {

// The edges of a check-in with the outside world; tests replace them.
struct QVCheckInContext {
    QVApiExecutor* api = &QVApiExecutor::transport();
    const InterfaceAddressSource* addresses = nullptr;  // the live system when null
};

class QVDeviceModel {
  public:
    using Completion = std::function<void(bool ok)>;

    explicit QVDeviceModel(QVCheckInContext context = {});

    // Sends one POST of "caching/ping"; the parameters are taken now. The completion
    // receives whether the call succeeded; a failure is logged first.
    void updateLocalInfo(Completion block);

    // A byte count as the check-in writes it: truncated toward zero to a 64-bit integer,
    // in decimal; a count that is not a finite number is 0.
    static std::string byteCountText(double bytes);

  private:
    QVCheckInContext context_;
};

}  // namespace qv
