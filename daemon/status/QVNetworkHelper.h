#pragma once
// The address watch: every 5 seconds compares the local address with the one stored under
// "address" in the settings domain, and checks in as soon as it changes.

#include <optional>
#include <string>

#include "daemon/status/QVDeviceModel.h"
#include "platform/Scheduler.h"

namespace qv {

class QVNetworkHelper {
  public:
    explicit QVNetworkHelper(QVCheckInContext context = {});
    ~QVNetworkHelper();  // stops the watch
    QVNetworkHelper(const QVNetworkHelper&) = delete;
    QVNetworkHelper& operator=(const QVNetworkHelper&) = delete;

    // A repeating 5-second timer on the main queue; the first comparison runs 5 s from now.
    void startIpAddressWatcher();
    // One watch step: when the address differs from the stored one, store it and check in.
    void compareIpAddress();

    // The IPv4 address of the check-in interface in dotted decimal (the last one when it has
    // several), or "error". The interface is QV_INTERFACE when set, else en0 when it exists,
    // else the interface of the default IPv4 route.
    std::string currentIpAddress() const;
    std::optional<std::string> checkInInterface() const;

    void storeIpAddress(const std::string& address);
    std::optional<std::string> getIpAddress() const;

  private:
    const InterfaceAddressSource& addresses() const;

    QVCheckInContext context_;
    Scheduler::TimerId timer_ = 0;
};

}  // namespace qv
