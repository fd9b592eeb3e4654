#pragma once
// The system's network interface addresses and default route, behind a small interface
// so that the address watch can be fed addresses in tests.

#include <optional>
#include <string>
#include <vector>

namespace qv {

struct InterfaceAddress {
    std::string interfaceName;
    // Dotted decimal for an IPv4 entry; empty for entries of other families (which still
    // show that the interface exists).
    std::optional<std::string> ipv4;
};

class InterfaceAddressSource {
  public:
    virtual ~InterfaceAddressSource() = default;
    // The interface address list in the system's order; nullopt when it cannot be read.
    virtual std::optional<std::vector<InterfaceAddress>> addresses() const = 0;
    // The interface that carries the default IPv4 route; nullopt when there is none.
    virtual std::optional<std::string> defaultRouteInterface() const = 0;
};

// The live system: getifaddrs and, on Linux, /proc/net/route.
InterfaceAddressSource& systemInterfaceAddresses();

// The interface of the default IPv4 route in the text of /proc/net/route: the up route
// with destination and mask 0 and the lowest metric; nullopt when there is none.
std::optional<std::string> parseDefaultRouteInterface(const std::string& procNetRoute);

}  // namespace qv
